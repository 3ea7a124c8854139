#include "tun/linux/vnet_header.h"

#include <arpa/inet.h>

#include <cstring>

namespace halvik::tun {
namespace {

const base::Error errHeader = base::New("tun: bad virtio-net header");

constexpr uint8_t kTCP = 6;
constexpr size_t kIPv4Min = 20, kIPv6Len = 40, kTCPMin = 20;
// Offset of the checksum field in a TCP header.
constexpr uint16_t kTCPCsum = 16;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The ones' complement sum of data as 16-bit words, folded to 16 bits, in network order as a
// host integer (RFC 1071: summing in the machine's byte order and swapping once is the same).
uint16_t foldedSum(std::span<const uint8_t> data, uint64_t sum = 0) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    sum += (w & 0xffffffff) + (w >> 32);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);  // zero padding, also of an odd last byte
    sum += (w & 0xffffffff) + (w >> 32);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return ntohs(static_cast<uint16_t>(sum));
}

}  // namespace

vnetHeader vnetHeader::Parse(std::span<const uint8_t, kVnetHeaderLen> b) {
  // The device was opened in the machine's byte order (no TUNSETVNETLE/BE).
  auto le = [&](size_t i) {
    uint16_t v;
    std::memcpy(&v, b.data() + i, 2);
    return v;
  };
  return vnetHeader{b[0], b[1], le(2), le(4), le(6), le(8)};
}

void vnetHeader::Put(std::span<uint8_t, kVnetHeaderLen> b) const {
  b[0] = Flags;
  b[1] = GSOType;
  std::memcpy(b.data() + 2, &HdrLen, 2);
  std::memcpy(b.data() + 4, &GSOSize, 2);
  std::memcpy(b.data() + 6, &CsumStart, 2);
  std::memcpy(b.data() + 8, &CsumOffset, 2);
}

base::Error FinishRead(const vnetHeader& h, std::span<uint8_t> packet) {
  uint8_t gso = h.GSOType & ~vnetHeader::kGSOECN;
  if (gso != vnetHeader::kGSONone) {
    // Only TCP segmentation was offered; the packet goes on whole, so the size only has to be
    // one the kernel could have cut it by.
    int version = packet.empty() ? 0 : packet[0] >> 4;
    bool tcp4 = gso == vnetHeader::kGSOTCPv4 && version == 4;
    bool tcp6 = gso == vnetHeader::kGSOTCPv6 && version == 6;
    if (!(tcp4 || tcp6) || h.GSOSize == 0 || !(h.Flags & vnetHeader::kNeedsCsum))
      return errHeader;
  }
  if (h.Flags & vnetHeader::kNeedsCsum) {
    size_t start = h.CsumStart, field = size_t{h.CsumStart} + h.CsumOffset;
    // The field is one of the 16-bit words summed (every transport's checksum is).
    if (start >= packet.size() || field + 2 > packet.size() || h.CsumOffset % 2 != 0)
      return errHeader;
    // The field holds the pseudo-header's sum: the sum from start on, field included, is the
    // whole checksum.
    // A result of 0 goes as its other form, 0xffff: 0 means "no checksum" to UDP.
    auto sum = static_cast<uint16_t>(~foldedSum(packet.subspan(start)));
    store16(packet.data() + field, sum == 0 ? 0xffff : sum);
  }
  return {};
}

size_t TCPHeadersLen(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  size_t ip;
  if (p[0] >> 4 == 4) {
    if (p.size() < kIPv4Min) return 0;
    ip = (p[0] & 0xf) * 4u;
    bool fragment = (load16(&p[6]) & 0x3fff) != 0;  // more fragments, or an offset
    if (ip < kIPv4Min || p[9] != kTCP || fragment) return 0;
  } else if (p[0] >> 4 == 6) {
    if (p.size() < kIPv6Len || p[6] != kTCP) return 0;
    ip = kIPv6Len;
  } else {
    return 0;
  }
  if (p.size() < ip + kTCPMin) return 0;
  size_t tcp = (p[ip + 12] >> 4) * 4u;
  if (tcp < kTCPMin || p.size() < ip + tcp) return 0;
  return ip + tcp;
}

vnetHeader PrepareWrite(std::span<uint8_t> headers, size_t packetLen, size_t mtu) {
  size_t hl = TCPHeadersLen(headers);
  if (hl == 0 || hl != headers.size() || packetLen <= mtu || mtu <= hl) return {};
  size_t ip = headers[0] >> 4 == 4 ? (headers[0] & 0xf) * 4u : kIPv6Len;
  vnetHeader h;
  h.Flags = vnetHeader::kNeedsCsum;
  h.GSOType = headers[0] >> 4 == 4 ? vnetHeader::kGSOTCPv4 : vnetHeader::kGSOTCPv6;
  h.HdrLen = static_cast<uint16_t>(hl);
  h.GSOSize = static_cast<uint16_t>(mtu - hl);
  h.CsumStart = static_cast<uint16_t>(ip);
  h.CsumOffset = kTCPCsum;
  // Pseudo-header: addresses, protocol and the TCP length of the whole packet, which the
  // kernel adjusts for each segment.
  std::span<const uint8_t> addrs = headers[0] >> 4 == 4 ? headers.subspan(12, 8)
                                                        : headers.subspan(8, 32);
  uint64_t extra = htons(kTCP) + htons(static_cast<uint16_t>(packetLen - ip));
  store16(headers.data() + ip + kTCPCsum, foldedSum(addrs, extra));
  return h;
}

}  // namespace halvik::tun
