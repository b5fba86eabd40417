// SftpError: how the SFTP client fails. Its text is "the client's error
// text" that file-system messages embed; the file system turns it into an
// AppError, so it never crosses a command boundary itself.
#pragma once

#include <stdexcept>
#include <string>

#include "transport/sftp/wire.hpp"

namespace pelorix::sftp {

enum class FailureKind {
  Status,    // the server answered with a STATUS other than OK
  Timeout,   // no reply within the request time-out
  Closed,    // the session or its stream has ended
  Protocol,  // the server sent something that is not valid SFTP
  TooLarge,  // not sent: the request would pass the server's packet limit
};

class SftpError : public std::runtime_error {
 public:
  SftpError(FailureKind kind, std::string text, StatusCode status = StatusCode::Failure)
      : std::runtime_error(std::move(text)), kind_(kind), status_(status) {}
  FailureKind kind() const noexcept { return kind_; }
  // Meaningful for FailureKind::Status only.
  StatusCode status() const noexcept { return status_; }

 private:
  FailureKind kind_;
  StatusCode status_;
};

// A STATUS failure; an empty server message is replaced by a text for the code.
SftpError status_error(StatusCode code, std::string_view server_message);

}  // namespace pelorix::sftp
