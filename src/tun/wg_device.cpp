#include "tun/wg_device.h"

#include <algorithm>
#include <cstring>

namespace halvik::tun {

wgDevice::wgDevice(std::unique_ptr<batchAdapter> d)
    : d_(std::move(d)),
      bufs_(std::max(1, d_->BatchSize()), std::vector<uint8_t>(kHeadroom + kMaxPacket)),
      sizes_(bufs_.size()),
      wbuf_(kHeadroom + kMaxPacket) {}

base::Result<size_t> wgDevice::Read(std::span<uint8_t> p) {
  while (next_ >= have_) {
    auto n = d_->Read(bufs_, sizes_, kHeadroom);
    if (!n) return n.error();
    next_ = 0;
    have_ = *n;
  }
  int i = next_++;
  lastChecked_ = d_->Checked(i);
  size_t n = std::min(sizes_[i], p.size());
  std::memcpy(p.data(), bufs_[i].data() + kHeadroom, n);
  return n;
}

base::Result<size_t> wgDevice::Write(std::span<const uint8_t> p) {
  std::lock_guard lock(wmu_);
  size_t n = std::min(p.size(), kMaxPacket);
  std::memcpy(wbuf_.data() + kHeadroom, p.data(), n);
  std::span<const uint8_t> one[] = {std::span<const uint8_t>(wbuf_.data(), kHeadroom + n)};
  if (auto err = d_->Write(one, kHeadroom)) return err;
  return p.size();
}

}  // namespace halvik::tun
