// Packets as a Linux TUN device with offload hands them out: a virtio-net header, then the
// packet. Whatever FinishRead accepts has a checksum that verifies from the header's start on
// together with the partial sum that the field held; the same bytes as a packet to write give
// a header that fits them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tun/checksum.h"
#include "tun/linux/vnet_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvik::tun;
  if (size < kVnetHeaderLen) return 0;
  auto h = vnetHeader::Parse(std::span<const uint8_t, kVnetHeaderLen>(data, kVnetHeaderLen));
  std::vector<uint8_t> packet(data + kVnetHeaderLen, data + size);
  std::vector<uint8_t> partial(2);
  size_t field = size_t{h.CsumStart} + h.CsumOffset;
  if (field + 2 <= packet.size()) std::memcpy(partial.data(), &packet[field], 2);
  if (!FinishRead(h, packet) && (h.Flags & vnetHeader::kNeedsCsum)) {
    partial.insert(partial.end(), packet.begin() + h.CsumStart, packet.end());
    if (InternetChecksum(partial) != 0) std::abort();
  }

  std::vector<uint8_t> headers(packet.begin(), packet.begin() + TCPHeadersLen(packet));
  auto w = PrepareWrite(headers, packet.size(), 1500);
  if (w.GSOType != vnetHeader::kGSONone &&
      (w.HdrLen != headers.size() || w.GSOSize == 0 || w.HdrLen + w.GSOSize > 1500 ||
       size_t{w.CsumStart} + w.CsumOffset + 2 > w.HdrLen))
    std::abort();
  return 0;
}
