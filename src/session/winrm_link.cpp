/*
 * Copies connection parameters into client settings, builds a client from them and wraps it in a
 * transport. Settings the client rejects surface as a WinRm AppError from either function, before
 * a transport exists.
 */
#include "session/winrm_link.hpp"

#include "base/error.hpp"
#include "transport/winrm/winrm_transport.hpp"

namespace pelorix::session {

std::shared_ptr<winrm::WinRmClient> session_build_winrm_client(const WinRmConnectParams& params) {
  winrm::WinRmClientSettings s;
  s.host = params.host;
  s.port = params.port;
  s.tls = params.use_tls;
  s.accept_invalid_certs = params.accept_invalid_certs;
  s.user = params.user;
  s.password = params.password;
  s.domain = params.domain;
  // Only std::invalid_argument is translated; other exceptions, such as std::bad_alloc, reach the
  // caller unchanged.
  try {
    return std::make_shared<winrm::WinRmClient>(std::move(s));
  } catch (const std::invalid_argument& e) {
    throw AppError(ErrorKind::WinRm, std::string("WinRM 客户端构建失败: ") + e.what());
  }
}

std::shared_ptr<Transport> session_build_winrm_transport(const WinRmConnectParams& params) {
  return std::make_shared<winrm::WinRmTransport>(params.host, session_build_winrm_client(params));
}

}  // namespace pelorix::session
