#include "server/rpc.hpp"
#include "base/error.hpp"
#include <base/floor.hpp>
