// The error of a reset stream.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace halvik::session {

class ResetError : public base::ErrorImpl {
 public:
  ResetError(uint64_t code, bool remote) : Code(code), Remote(remote) {}
  // "stream reset by peer (code 4)" or "stream reset locally (code 0)".
  std::string text() const override;

  uint64_t Code;
  bool Remote;
};

}  // namespace halvik::session
