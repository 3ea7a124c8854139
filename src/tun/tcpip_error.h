// Errors of the user-space stack (lwIP's err_t) as error values.
#pragma once

#include "base/error.h"

namespace halvik::tun {

// Wraps an lwIP error code; its text is the stack's own description of the code.
class tcpipError : public base::ErrorImpl {
 public:
  explicit tcpipError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string text() const override;

 private:
  int code_;
};

base::Error TcpipError(int code);

}  // namespace halvik::tun
