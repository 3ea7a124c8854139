// A source and sink of whole IP packets: the TUN adapter as the bridge sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace halvik::tun {

class Device {
 public:
  virtual ~Device() = default;
  // Closes the adapter; a blocked Read returns an error.
  virtual base::Error Close() = 0;
  // Blocks until one packet is available and copies it into buf (a longer packet is cut to
  // buf's length); returns its length.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Sends one packet to the machine; returns its full length.
  virtual base::Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // The longest packet that Read may return and Write takes when that is more than the MTU:
  // the adapter then takes TCP packets of any length up to it and cuts them into segments of
  // the MTU itself, and hands out the machine's large TCP packets unsegmented. 0: the MTU.
  virtual size_t MaxPacket() const { return 0; }
  // Whether the TCP or UDP checksum of the packet that the last Read returned is known to be
  // right (the adapter made or checked it), so that the stack need not check it again. Only
  // the reading thread calls it, after its Read.
  virtual bool LastChecked() const { return false; }
};

}  // namespace halvik::tun
