#include "telemetry/segment_file.h"

#include <fmt/format.h>

#include "tun/flow.h"

namespace halvik::telemetry {

std::vector<std::span<const uint8_t>> segmentRecords(std::span<const uint8_t> file) {
  std::vector<std::span<const uint8_t>> out;
  size_t at = 0;
  while (file.size() - at >= kEntryHeader) {
    const size_t n = (size_t{file[at]} << 24) | (size_t{file[at + 1]} << 16) |
                     (size_t{file[at + 2]} << 8) | size_t{file[at + 3]};
    at += kEntryHeader;
    if (file.size() - at < n) break;
    if (n <= tun::kMaxDatagram) out.push_back(file.subspan(at, n));
    at += n;
  }
  return out;
}

std::array<uint8_t, kEntryHeader> entryHeader(size_t size) {
  const auto n = static_cast<uint32_t>(size);
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

void appendEntry(std::vector<uint8_t>& out, std::span<const uint8_t> record) {
  const auto header = entryHeader(record.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), record.begin(), record.end());
}

std::string segmentName(int64_t unixNanos) { return fmt::format("{:020d}.seg", unixNanos); }

}  // namespace halvik::telemetry
