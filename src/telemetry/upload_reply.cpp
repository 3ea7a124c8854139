#include "telemetry/upload_reply.h"

#include <array>
#include <charconv>

#include "base/quote.h"

namespace halvik::telemetry {

base::Result<std::string> readReplyLine(tun::Stream& st) {
  std::array<uint8_t, kMaxReplyLine> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    auto n = st.Read(std::span(buf).subspan(got));
    if (!n) return base::Errorf("telemetry: no reply: {}", n.error());
    const auto* begin = buf.data() + got;
    got += *n;
    for (const auto* p = begin; p < buf.data() + got; ++p)
      if (*p == '\n') return std::string(reinterpret_cast<const char*>(buf.data()), p + 1 - buf.data());
  }
  return base::Errorf("telemetry: no reply: {}", base::New("line longer than 64 bytes"));
}

base::Result<uint64_t> checkReply(std::string_view line, uint64_t sent) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = line.find_first_not_of(kSpace);
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view{} : line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  if (trimmed.starts_with("ok ")) {
    const std::string_view digits = trimmed.substr(3);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && n == sent) return n;
  }
  return base::Errorf("telemetry: server stored {} of {}", base::Quote(trimmed), sent);
}

}  // namespace halvik::telemetry
