// No translation unit includes this header: it is read on its own.
#pragma once
#include <server/rpc.hpp>  // flagged
