// A platform TUN adapter that moves batches of packets, and the one-packet-at-a-time Device
// made over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "tun/device.h"

namespace halvik::tun {

// Bytes in front of every packet that the adapter may use.
inline constexpr size_t kHeadroom = 16;
inline constexpr size_t kMaxPacket = 65535;

class batchAdapter {
 public:
  virtual ~batchAdapter() = default;
  // Wakes a blocked Read, which then fails.
  virtual base::Error Close() = 0;
  // How many packets one Read may return.
  virtual int BatchSize() const = 0;
  // The longest packet that Read may return and Write takes (see Device::MaxPacket).
  virtual size_t MaxPacket() const { return 0; }
  // Whether packet i of the last Read has a transport checksum known to be right.
  virtual bool Checked(int) const { return false; }
  // Blocks until at least one packet is available, places packets at offset in bufs[i] and
  // their lengths in sizes[i]; returns the count (possibly 0).
  virtual base::Result<int> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) = 0;
  // Sends bufs[i][offset...] as packets.
  virtual base::Error Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;
};

class wgDevice final : public Device {
 public:
  explicit wgDevice(std::unique_ptr<batchAdapter> d);

  base::Error Close() override { return d_->Close(); }
  // Only one thread reads (the bridge's read loop): the batch state has no lock.
  base::Result<size_t> Read(std::span<uint8_t> p) override;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  size_t MaxPacket() const override { return d_->MaxPacket(); }
  bool LastChecked() const override { return lastChecked_; }

 private:
  std::unique_ptr<batchAdapter> d_;
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<size_t> sizes_;
  int next_ = 0, have_ = 0;
  bool lastChecked_ = false;
  std::mutex wmu_;  // serialises writers, which share wbuf_
  std::vector<uint8_t> wbuf_;
};

}  // namespace halvik::tun
