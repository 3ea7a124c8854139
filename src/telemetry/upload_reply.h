// The server's reply to an upload: one line "ok N" naming the records it stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tun/stream.h"

namespace halvik::telemetry {

inline constexpr size_t kMaxReplyLine = 64;

// Reads one line up to and including its newline, reading at most kMaxReplyLine bytes from
// st; fails with "telemetry: no reply: %w" when no complete line arrives.
base::Result<std::string> readReplyLine(tun::Stream& st);

// Checks the line against the records sent: "ok N" with N == sent returns N; anything else
// fails with "telemetry: server stored %q of %d".
base::Result<uint64_t> checkReply(std::string_view line, uint64_t sent);

}  // namespace halvik::telemetry
