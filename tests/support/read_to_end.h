// Everything a socket delivers until its end of stream, a failed read or its deadline.
#pragma once

#include <cstdint>
#include <string>

#include "base/socket.h"

namespace halvik::testing {

inline std::string readToEnd(base::Socket& s) {
  std::string got;
  uint8_t buf[4096];
  for (auto n = s.Read(buf); n.ok(); n = s.Read(buf)) got.append(reinterpret_cast<char*>(buf), *n);
  return got;
}

}  // namespace halvik::testing
