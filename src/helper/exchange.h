// One exchange on the control socket: one request line in, one answer line out.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/socket.h"
#include "helper/helper.h"

namespace halvik::helper {

inline constexpr size_t kMaxRequest = 1 << 20;  // bytes read from one connection at most
inline constexpr std::chrono::seconds kExchangeDeadline{30};

// Reads up to and including the first line feed, at most kMaxRequest bytes. When reading fails
// (end of stream, the limit, the deadline) the bytes so far are the request; none at all gives
// no request.
std::optional<std::string> readRequestLine(base::Socket& conn);

// The answer line (JSON and a line feed) to one request line.
std::string answerLine(helper& h, std::string_view requestLine);

// Runs one exchange within the deadline and closes the connection.
void handle(helper& h, base::Socket& conn, base::Duration deadline = kExchangeDeadline);

}  // namespace halvik::helper
