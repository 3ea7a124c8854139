// One exchange with a line server on a Unix socket, as the helper's control socket speaks: the
// line and its newline go out, and everything until the server closes comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/socket.h"
#include "support/read_to_end.h"

namespace halvik::testing {

// The server's answer; an error when the dial or the write fails.
inline base::Result<std::string> exchangeLine(const std::string& sock, const std::string& line) {
  auto c = base::DialUnix(base::Context::Background(), sock);
  if (!c.ok()) return c.error();
  c->SetDeadline(base::Now() + std::chrono::seconds(60));
  std::string out = line + "\n";
  if (base::Error err = c->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())))
    return err;
  std::string got = readToEnd(*c);
  c->Close();
  return got;
}

}  // namespace halvik::testing
