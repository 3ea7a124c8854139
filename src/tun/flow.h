// Datagrams over a byte stream: each framed as a 2-byte big-endian length, then the datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "tun/stream.h"

namespace halvik::tun {

inline constexpr size_t kMaxDatagram = 65535;

// "flow: datagram too large" (nothing written) for more than kMaxDatagram bytes.
extern const base::Error ErrDatagramTooLarge;

// Appends the frame header of an n-byte datagram (n at most kMaxDatagram) to out.
void AppendFrameHeader(std::vector<uint8_t>& out, size_t n);

// Writes one frame with a single Write.
base::Error WriteFrame(Stream& w, std::span<const uint8_t> datagram);

// Reads one frame into the front of buf, which must hold kMaxDatagram bytes; the datagram
// stays valid until the next call with buf. End of stream before the first header byte is
// ErrEOF, anywhere after it ErrUnexpectedEOF; other read errors are returned unchanged.
base::Result<std::span<uint8_t>> ReadFrame(Stream& r, std::span<uint8_t> buf);

}  // namespace halvik::tun
