// Building a WinRM session's link from its connection settings: the client
// (fixed client settings, NTLM) and the transport around it. Session
// opening and reconnection both build it this way.
#pragma once

#include <memory>

#include "session/connect_settings.hpp"
#include "transport/winrm/winrm_client.hpp"

namespace pelorix::session {

// WinRm "WinRM 客户端构建失败: {}" when the settings cannot make a client.
std::shared_ptr<winrm::WinRmClient> session_build_winrm_client(const WinRmConnectParams& params);

// A new transport for the parameters; its directory starts at "C:\".
std::shared_ptr<Transport> session_build_winrm_transport(const WinRmConnectParams& params);

}  // namespace pelorix::session
