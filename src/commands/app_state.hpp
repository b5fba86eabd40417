// AppState: the application's state that every command reaches through its
// CallRecord. Built once at start-up; members are added as areas arrive.
#pragma once

#include "server/command.hpp"
#include "server/platform.hpp"

namespace pelorix {

struct AppState {
  AppHandle* app = nullptr;
  HostPlatform platform;
};

}  // namespace pelorix
