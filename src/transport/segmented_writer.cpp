#include "transport/segmented_writer.h"

#include <cerrno>

namespace halvik::transport {
namespace {

constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;  // below the largest UDP payload

// The errors of a segmented send that mean the socket cannot segment (nothing was sent).
bool segmentingRefused(const base::Error& err) {
  const auto* se = base::As<base::SysError>(err);
  return se && (se->code() == EIO || se->code() == EINVAL || se->code() == EOPNOTSUPP ||
                se->code() == ENOPROTOOPT);
}

}  // namespace

base::Error SegmentedWriter::Write(base::Socket& s, std::span<const std::span<const uint8_t>> ps) {
  while (!ps.empty()) {
    size_t n = 1;
    if (segmenting_ && !ps[0].empty()) {  // an empty datagram cannot be a segment size
      const size_t seg = ps[0].size();
      while (n < ps.size() && n < kMaxSegments && ps[n].size() <= seg && ps[n - 1].size() == seg &&
             (n + 1) * seg <= kMaxSegmentedBytes)
        n++;
    }
    if (n == 1) {
      if (base::Error err = s.Send(ps[0])) return err;
    } else if (base::Error err = s.SendSegmented(ps.first(n))) {
      if (!segmentingRefused(err)) return err;
      segmenting_ = false;
      continue;
    }
    ps = ps.subspan(n);
  }
  return {};
}

}  // namespace halvik::transport
