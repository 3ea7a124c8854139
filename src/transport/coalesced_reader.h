// Datagrams from a UDP socket that may hand over several at once (see
// base::Socket::SetReceiveCoalescing): one receive takes up to 64 KiB of datagrams of one size
// from one sender, which Next gives out one by one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/socket.h"

namespace halvik::transport {

class CoalescedReader {
 public:
  // Datagrams longer than maxDatagram are skipped.
  explicit CoalescedReader(size_t maxDatagram) : max_(maxDatagram) {}

  // The next datagram into p (its storage reused), receiving from s when none is left over.
  // Errors are s's; datagrams left over from an earlier receive survive them. One reader at a
  // time. beforeWait as in base::Socket::RecvCoalesced.
  base::Error Next(base::Socket& s, std::vector<uint8_t>& p,
                   const std::function<void()>* beforeWait = nullptr);
  // Next without the copy: p views the datagram where the receive left it, valid until the
  // next call. beforeWait as in base::Socket::RecvCoalesced.
  base::Error NextView(base::Socket& s, std::span<const uint8_t>& p,
                       const std::function<void()>* beforeWait = nullptr);
  // Whether datagrams of the last receive are left for Next.
  bool Buffered() const { return off_ < end_; }

 private:
  const size_t max_;
  std::vector<uint8_t> buf_;  // what the last receive took
  size_t end_ = 0;            // its length
  size_t off_ = 0;            // where the next datagram in it starts
  size_t segment_ = 0;        // the length of each datagram in it but the last
};

}  // namespace halvik::transport
