// Session frames: the record, the encoder and the decoder of a packet payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace halvik::wire {

// The one-byte frame type. Values from 0x08 up are invalid on the wire.
enum class Type : uint8_t {
  Padding = 0x00,  // ends the frame list; the rest of the payload is ignored
  Ping = 0x01,
  Open = 0x02,
  Stream = 0x03,
  Window = 0x04,
  Reset = 0x05,
  Close = 0x06,
  Ack = 0x07,
};

// Most ranges one ACK frame carries.
inline constexpr size_t maxAckRanges = 32;

// An inclusive range of packet numbers, Lo <= Hi.
struct AckRange {
  uint64_t Lo = 0;
  uint64_t Hi = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

// One frame; each type uses a subset of the fields and leaves the others zero.
struct Frame {
  wire::Type Type = wire::Type::Padding;
  uint64_t StreamID = 0;    // OPEN, STREAM, WINDOW, RESET
  uint8_t Priority = 0;     // OPEN
  std::string Dest;         // OPEN
  uint64_t Offset = 0;      // STREAM: offset of Data; WINDOW: new absolute receive limit
  bool FIN = false;         // STREAM
  // STREAM: the stream bytes. After Parse this refers into the parsed payload (no copy); the
  // payload must stay unchanged while the frame is in use.
  std::span<const uint8_t> Data;
  uint64_t Code = 0;              // RESET, CLOSE
  std::string Reason;             // CLOSE
  std::vector<AckRange> Ranges;   // ACK: highest range first, neither overlapping nor touching
  uint64_t AckDelay = 0;          // ACK: microseconds

  // The text form for log lines, e.g. "STREAM(4 @0 +1200 fin=false)".
  std::string String() const;

  // Field-wise equality; Data compares by content.
  friend bool operator==(const Frame& a, const Frame& b);
};

// Wrapped by every decoding error: "malformed frame".
extern const base::Error errMalformedFrame;

// Appends the encoding of one frame and returns buf. An ACK frame needs at least one range in
// the order above. A type byte above 0x07 is a programming error and aborts with
// "wire: unknown frame type %#x".
std::vector<uint8_t>& Append(std::vector<uint8_t>& buf, const Frame& frame);

// Decodes a whole payload into frames, in payload order, padding not included. frames is
// overwritten (its elements are reused, so a caller that keeps one vector per receive loop does
// not allocate for ordinary packets). On failure frames holds those decoded before the bad one
// and the error wraps errMalformedFrame.
base::Error Parse(std::span<const uint8_t> payload, std::vector<Frame>& frames);

// Decodes one frame from the front of a non-empty payload into frame and advances payload past
// it; on failure returns the error and leaves payload as it was. frame's previous contents are
// replaced.
base::Error parseOne(std::span<const uint8_t>& payload, Frame& frame);

}  // namespace halvik::wire
