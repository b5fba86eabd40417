// The cases scripts/check-layering must judge: each line marked "flagged"
// must be reported, and no other. Read by `scripts/check-cases layering`.
#pragma once
#include "base/floor.hpp"
#include "server/rpc.hpp"  // flagged
#include <server/rpc.hpp>  // flagged
#include "../server/rpc.hpp"  // flagged
#define FRONT_DOOR <server/rpc.hpp>
#include FRONT_DOOR  // flagged
#include <string>
