/*
 * Runs one request against the control socket: connect, send a line, then copy the answer until
 * the peer closes. The connection is closed on every path after a successful dial.
 */
#include "helper/ctl.h"

#include <array>
#include <cerrno>

#include "base/context.h"
#include "base/socket.h"

namespace halvik::helper {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Error ctl(std::string_view requestText, std::FILE* out, const std::string& socketPath) {
  base::DialOptions opts;
  opts.timeout = kCtlConnectTimeout;
  auto conn = base::DialUnix(base::Context::Background(), socketPath, opts);
  if (!conn.ok()) return conn.error();
  struct CloseOnExit {
    base::Socket& s;
    ~CloseOnExit() { s.Close(); }
  } closer{*conn};
  // Set once, so the write and all the reads share the same 60 seconds.
  conn->SetDeadline(base::Now() + kCtlExchangeDeadline);

  std::string line(trimSpace(requestText));
  // The server reads up to the first line feed; one inside the text would end the request early.
  line += '\n';
  if (base::Error err =
          conn->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())))
    return err;

  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = conn->Read(buf);
    // End of stream is the normal finish and counts as success.
    if (!n.ok()) return base::Is(n.error(), base::ErrEOF) ? base::Error() : n.error();
    if (std::fwrite(buf.data(), 1, *n, out) != *n || std::fflush(out) != 0)
      return base::Errno(errno, "write");
  }
}

}  // namespace halvik::helper
