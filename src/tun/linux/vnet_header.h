// The virtio-net header in front of every packet of a Linux TUN device opened with
// IFF_VNET_HDR and TCP segmentation offload: on the way in it marks a packet whose TCP or UDP
// checksum is left to us and a large TCP packet that the machine did not segment; on the way
// out it lets us hand the kernel one large TCP packet that it cuts into segments of the MTU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace halvik::tun {

inline constexpr size_t kVnetHeaderLen = 10;

// The header's fields, in host order.
struct vnetHeader {
  static constexpr uint8_t kNeedsCsum = 1;   // checksum from CsumStart to the end is to be made
  static constexpr uint8_t kDataValid = 2;   // checksum already checked
  static constexpr uint8_t kGSONone = 0, kGSOTCPv4 = 1, kGSOUDP = 3, kGSOTCPv6 = 4,
                           kGSOUDPL4 = 5, kGSOECN = 0x80;
  uint8_t Flags = 0;
  uint8_t GSOType = kGSONone;
  uint16_t HdrLen = 0, GSOSize = 0, CsumStart = 0, CsumOffset = 0;

  static vnetHeader Parse(std::span<const uint8_t, kVnetHeaderLen> b);
  void Put(std::span<uint8_t, kVnetHeaderLen> b) const;
};

// Checks the header of a packet read from the device and completes the checksum that it leaves
// to us, so that the packet is whole and valid as it stands (a large TCP packet stays one
// packet). An error for a header that does not fit the packet or asks for what was not offered.
base::Error FinishRead(const vnetHeader& h, std::span<uint8_t> packet);

// The header for a packet to the device. A TCP packet longer than mtu, in headers copied to
// `headers` (the packet's IP and TCP headers; its checksum field is rewritten there to the
// pseudo-header sum that the kernel completes per segment), becomes one large packet that the
// kernel cuts into segments that fit mtu. Every other packet goes as it is, with no flag.
vnetHeader PrepareWrite(std::span<uint8_t> headers, size_t packetLen, size_t mtu);

// The length of the IP and TCP headers of packet when it is an unfragmented TCP packet over
// IPv4 or IPv6 (no extension headers) whose headers lie inside it; 0 otherwise.
size_t TCPHeadersLen(std::span<const uint8_t> packet);

}  // namespace halvik::tun
