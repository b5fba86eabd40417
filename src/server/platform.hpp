// Which hosting platform the process runs under; decides whether port
// forwarding may be offered.
#pragma once

#include <string>

namespace pelorix {

struct HostPlatform {
  std::string platform;                // "vantrel" under the hosting platform, else "other"
  std::string listen_host = "0.0.0.0";
  bool available = true;               // false under the hosting platform
};

// Reads PELORIX_PLATFORM once: "vantrel" (ASCII case ignored, surrounding
// white space trimmed) means the hosting platform.
HostPlatform detect_platform();

}  // namespace pelorix
