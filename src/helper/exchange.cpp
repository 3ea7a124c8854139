/*
 * Serves one control connection: handle sets the deadline, reads a line, has answerLine parse and
 * run it, and writes the result back. Failures in parsing or in the operation become an "err"
 * member, so the client still gets a JSON line.
 */
#include "helper/exchange.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/json.h"
#include "helper/ops.h"
#include "helper/request.h"

namespace halvik::helper {

std::optional<std::string> readRequestLine(base::Socket& conn) {
  // Past this, the line gets room for the whole limit at once: growing by doubling would copy
  // it and leave it room for twice the limit.
  constexpr size_t kGrowAll = 64 << 10;
  std::string line;
  std::array<uint8_t, 4096> buf;
  while (line.size() < kMaxRequest) {
    if (line.size() >= kGrowAll && line.capacity() < kMaxRequest) line.reserve(kMaxRequest);
    // Caps the last read so that the line never exceeds kMaxRequest.
    size_t want = std::min(buf.size(), kMaxRequest - line.size());
    auto n = conn.Read(std::span(buf.data(), want));
    if (!n.ok()) break;
    const char* data = reinterpret_cast<const char*>(buf.data());
    if (const void* lf = std::memchr(data, '\n', *n)) {
      // Keeps the line feed; bytes after it in this chunk are dropped.
      line.append(data, static_cast<const char*>(lf) - data + 1);
      return line;
    }
    line.append(data, *n);
  }
  if (line.empty()) return std::nullopt;
  return line;
}

std::string answerLine(helper& h, std::string_view requestLine) {
  Answer answer = Answer::object();
  auto r = parseRequest(requestLine);
  if (!r.ok()) {
    answer["err"] = r.error().text();
  } else if (base::Error err = doOp(h, answer, *r)) {
    // Added to the same object, so members doOp set before failing are still sent.
    answer["err"] = err.text();
  }
  std::string out = answer.write();
  out += '\n';
  return out;
}

void handle(helper& h, base::Socket& conn, base::Duration deadline) {
  struct CloseOnExit {
    base::Socket& s;
    ~CloseOnExit() { s.Close(); }
  } closer{conn};
  conn.SetDeadline(base::Now() + deadline);
  auto line = readRequestLine(conn);
  // Nothing was received, so the connection closes without an answer.
  if (!line) return;
  std::string answer = answerLine(h, *line);
  conn.Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
}

}  // namespace halvik::helper
