/*
 * Splits one coalesced receive into its datagrams. NextView steps through the buffer and calls the
 * socket again once it is used up; Next copies the view out.
 */
#include "transport/coalesced_reader.h"

#include <algorithm>

namespace halvik::transport {

base::Error CoalescedReader::Next(base::Socket& s, std::vector<uint8_t>& p,
                                  const std::function<void()>* beforeWait) {
  std::span<const uint8_t> view;
  if (base::Error err = NextView(s, view, beforeWait)) return err;
  p.assign(view.begin(), view.end());
  return {};
}

base::Error CoalescedReader::NextView(base::Socket& s, std::span<const uint8_t>& p,
                                      const std::function<void()>* beforeWait) {
  for (;;) {
    if (off_ < end_) {
      // With a segment of 1200 and 3000 bytes received, the lengths are 1200, 1200 and 600.
      const size_t n = std::min(segment_, end_ - off_);
      const size_t at = off_;
      // Moved before the size test, so a skipped datagram is not met again.
      off_ += n;
      if (n > max_) continue;
      p = std::span<const uint8_t>(buf_).subspan(at, n);
      return {};
    }
    if (buf_.empty()) buf_.resize(65536);
    bool truncated = false;
    size_t segment = 0;
    auto n = s.RecvCoalesced(buf_, &segment, &truncated, beforeWait);
    if (!n) return n.error();
    if (truncated) continue;  // longer than any datagram of ours
    end_ = *n;
    off_ = 0;
    // At least 1, or off_ would never advance.
    segment_ = std::max<size_t>(segment, 1);
    if (end_ == 0) {  // an empty datagram is one too
      p = {};
      return {};
    }
  }
}

}  // namespace halvik::transport
