#include "tun/flow.h"

#include <cassert>
#include <cstring>
#include <vector>

#include "per_thread.h"

namespace halvik::tun {

const base::Error ErrDatagramTooLarge = base::New("flow: datagram too large");

namespace {

// Fills buf; started tells whether any byte of the frame came before this call.
base::Error readFull(Stream& r, std::span<uint8_t> buf, bool started) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF) && (started || got > 0)) return base::ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

}  // namespace

void AppendFrameHeader(std::vector<uint8_t>& out, size_t n) {
  assert(n <= kMaxDatagram);
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

base::Error WriteFrame(Stream& w, std::span<const uint8_t> datagram) {
  if (datagram.size() > kMaxDatagram) return ErrDatagramTooLarge;
  // One buffer per writing thread, grown once to the largest frame it has sent.
  std::vector<uint8_t>& frame = base::PerThread<struct frameTag, std::vector<uint8_t>>();
  size_t n = datagram.size();
  if (frame.size() < n + 2) frame.resize(n + 2);
  frame[0] = static_cast<uint8_t>(n >> 8);
  frame[1] = static_cast<uint8_t>(n);
  if (n) std::memcpy(frame.data() + 2, datagram.data(), n);
  return w.Write(std::span<const uint8_t>(frame.data(), n + 2));
}

base::Result<std::span<uint8_t>> ReadFrame(Stream& r, std::span<uint8_t> buf) {
  assert(buf.size() >= kMaxDatagram);
  if (auto err = readFull(r, buf.first(2), false)) return err;
  size_t n = (size_t{buf[0]} << 8) | buf[1];
  if (auto err = readFull(r, buf.first(n), true)) return err;
  return buf.first(n);
}

}  // namespace halvik::tun
