/*
 * Checks the header that travels with each packet between the kernel and a tun device's reader or
 * writer, and the checksum work that goes with it. Inbound, FinishRead takes a parsed header and
 * completes in place the checksum that the kernel left as a bare pseudo-header sum. Outbound,
 * TCPHeadersLen measures the headers of a segmentable TCP packet, and PrepareWrite turns those
 * bytes and the packet's full size into a header with the checksum field reduced to that same sum.
 * The packet builders supply finished checksums to compare against, and the write test feeds its
 * result back through FinishRead to close the loop.
 */
#include "tun/linux/vnet_header.h"

#include <gtest/gtest.h>

#include "../tun/packets.h"

namespace halvik::tun {
namespace {

using namespace testpkt;

constexpr uint8_t kTCP = 6, kUDP = 17;

// The folded sum of the pseudo-header alone, which the kernel leaves in the checksum field of
// a packet whose checksum it leaves to the device's reader.
uint16_t pseudoSum(const base::IPAddr& src, const base::IPAddr& dst, uint8_t proto, size_t len) {
  // Built in the IPv6 layout: both addresses, a 32-bit length, three zero bytes and the protocol.
  // IPv4 has the same words in another order, and the upper half of the length adds nothing for
  // lengths below 65536.
  Bytes ph = addrBytes(src), d = addrBytes(dst);
  ph.insert(ph.end(), d.begin(), d.end());
  Bytes tail(8, 0);
  put32(tail, 0, static_cast<uint32_t>(len));
  tail[7] = proto;
  ph.insert(ph.end(), tail.begin(), tail.end());  // the IPv4 form sums to the same
  // InternetChecksum gives the complement of the folded sum, so inverting it again yields the
  // plain sum.
  return static_cast<uint16_t>(~InternetChecksum(ph));
}

// A varying pattern (3, 10, 17, ...), so that bytes moved or dropped change the comparison, which
// constant filler could hide.
Bytes data(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
  return d;
}

// Tells the versions apart by the first nibble and assumes an IPv4 header without options. The
// packet must not be empty.
size_t ipLen(const Bytes& p) { return p[0] >> 4 == 4 ? 20 : 40; }

TEST(VnetHeader, ParseAndPutUseTheMachinesByteOrderAtTheKernelsOffsets) {
  // Read as little-endian pairs: 3c 00 is 60, a8 05 is 0x05a8 = 1448, 28 00 is 40 and 10 00 is 16.
  const uint8_t raw[kVnetHeaderLen] = {1, 4, 0x3c, 0, 0xa8, 0x05, 0x28, 0, 0x10, 0};
  auto h = vnetHeader::Parse(raw);
  EXPECT_EQ(h.Flags, vnetHeader::kNeedsCsum);
  EXPECT_EQ(h.GSOType, vnetHeader::kGSOTCPv6);
  EXPECT_EQ(h.HdrLen, 60);
  EXPECT_EQ(h.GSOSize, 1448);
  EXPECT_EQ(h.CsumStart, 40);
  EXPECT_EQ(h.CsumOffset, 16);
  uint8_t out[kVnetHeaderLen] = {};
  h.Put(out);
  EXPECT_EQ(Bytes(out, out + kVnetHeaderLen), Bytes(raw, raw + kVnetHeaderLen));
}

// Packets whose checksum the kernel left to us come out of FinishRead exactly as a sender that
// computed it would have made them, large unsegmented TCP packets included.
TEST(VnetHeader, FinishReadCompletesTheChecksumLeftToTheReader) {
  // Odd payloads make the sum end on a half word, which counts as if padded with a zero byte.
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    uint8_t proto;
    size_t payload;
    uint8_t gso;
  } cases[] = {
      {"tcp4 even", "10.7.0.2", "203.0.113.5", kTCP, 1000, vnetHeader::kGSONone},
      {"tcp4 odd", "10.7.0.2", "203.0.113.5", kTCP, 999, vnetHeader::kGSONone},
      {"tcp4 bare ack", "10.7.0.2", "203.0.113.5", kTCP, 0, vnetHeader::kGSONone},
      {"udp4", "10.7.0.2", "198.51.100.53", kUDP, 77, vnetHeader::kGSONone},
      {"tcp6", "fd00::2", "2001:db8::1", kTCP, 1201, vnetHeader::kGSONone},
      {"udp6", "fd00::2", "2001:db8::1", kUDP, 3, vnetHeader::kGSONone},
      {"tcp4 large", "10.7.0.2", "203.0.113.5", kTCP, 65000, vnetHeader::kGSOTCPv4},
      {"tcp4 large ecn", "10.7.0.2", "203.0.113.5", kTCP, 30001,
       vnetHeader::kGSOTCPv4 | vnetHeader::kGSOECN},
      {"tcp6 large", "fd00::2", "2001:db8::1", kTCP, 65000, vnetHeader::kGSOTCPv6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = ip(c.src), dst = ip(c.dst);
    Bytes want = c.proto == kTCP ? tcpPacket(src, dst, {.sport = 40000, .dport = 443, .seq = 9,
                                                        .flags = ACK, .data = data(c.payload)})
                                 : udpPacket(src, dst, 40000, 53, data(c.payload));
    size_t l4 = ipLen(want);
    // Offset of the checksum inside the transport header: 16 for TCP, 6 for UDP.
    uint16_t field = c.proto == kTCP ? 16 : 6;
    Bytes got = want;
    put16(got, l4 + field, pseudoSum(src, dst, c.proto, got.size() - l4));
    // The header length and segment size are filled in even where no segmentation is asked for,
    // and must then be ignored: the udp6 packet has 40 + 8 + 3 = 51 bytes, yet its header length
    // says 60.
    vnetHeader h{vnetHeader::kNeedsCsum, c.gso, static_cast<uint16_t>(l4 + 20), 1440,
                 static_cast<uint16_t>(l4), field};
    EXPECT_FALSE(FinishRead(h, got));
    EXPECT_EQ(get16(got, l4 + field), get16(want, l4 + field));
    // The whole packet is compared, so a write anywhere outside the checksum field fails too.
    EXPECT_TRUE(got == want);
  }
}

// A checksum that comes to 0 is written as 0xffff: a UDP receiver takes 0 for "no checksum",
// and over IPv6 drops the datagram.
TEST(VnetHeader, FinishReadWritesAZeroChecksumAsAllOnes) {
  for (const char* src : {"10.7.0.2", "fd00::2"}) {
    SCOPED_TRACE(src);
    auto s = ip(src), d = ip(s.is4() ? "198.51.100.53" : "2001:db8::53");
    // With its first data word equal to the checksum of the packet with that word zero, the
    // sum comes to all ones.
    Bytes p = udpPacket(s, d, 40000, 53, Bytes(8, 0));
    size_t l4 = ipLen(p);
    Bytes word(2);
    // If the checksum is 0x1234, the rest sums to 0xedcb; adding 0x1234 as data gives 0xffff,
    // whose complement is 0. The UDP header's 8 bytes keep the data on a word boundary.
    put16(word, 0, get16(p, l4 + 6));
    p = udpPacket(s, d, 40000, 53, {word[0], word[1], 0, 0, 0, 0, 0, 0});
    put16(p, l4 + 6, pseudoSum(s, d, kUDP, p.size() - l4));
    EXPECT_FALSE(FinishRead({vnetHeader::kNeedsCsum, 0, 0, 0, static_cast<uint16_t>(l4), 6}, p));
    EXPECT_EQ(get16(p, l4 + 6), 0xffff);
  }
}

TEST(VnetHeader, FinishReadLeavesAPacketWithoutFlagsAsItIs) {
  Bytes p = tcpPacket(ip("10.7.0.2"), ip("203.0.113.5"), {.sport = 1, .dport = 2, .data = data(5)});
  Bytes before = p;
  EXPECT_FALSE(FinishRead(vnetHeader{}, p));
  // This flag asks for no checksum to be completed, so it must act like the empty header.
  EXPECT_FALSE(FinishRead(vnetHeader{vnetHeader::kDataValid}, p));
  EXPECT_EQ(p, before);
}

// Headers that do not fit the packet or ask for what the device never offered are refused, and
// the packet is not touched.
TEST(VnetHeader, MalformedHeadersAreRefused) {
  Bytes p4 = tcpPacket(ip("10.7.0.2"), ip("203.0.113.5"), {.sport = 1, .dport = 2, .data = data(10)});
  Bytes p6 = tcpPacket(ip("fd00::2"), ip("2001:db8::1"), {.sport = 1, .dport = 2, .data = data(10)});
  constexpr uint8_t N = vnetHeader::kNeedsCsum;
  // The IPv4 packet has 20 + 20 + 10 = 50 bytes. From start 20, offset 30 puts the field right at
  // the end and offset 29 leaves one of its two bytes inside. Offset 15 lies within the packet but
  // is odd, so the field would straddle two words of the sum.
  struct Case {
    const char* name;
    const Bytes* packet;
    vnetHeader h;
  } cases[] = {
      {"start at the end", &p4, {N, 0, 0, 0, static_cast<uint16_t>(p4.size()), 0}},
      {"start past the end", &p4, {N, 0, 0, 0, 0xffff, 0}},
      {"field past the end", &p4, {N, 0, 0, 0, 20, static_cast<uint16_t>(p4.size() - 20)}},
      {"field half inside", &p4, {N, 0, 0, 0, 20, static_cast<uint16_t>(p4.size() - 21)}},
      {"offset overflow", &p4, {N, 0, 0, 0, 0xffff, 0xffff}},
      {"field across two words", &p4, {N, 0, 0, 0, 20, 15}},
      {"udp fragmentation", &p4, {N, vnetHeader::kGSOUDP, 40, 1400, 20, 16}},
      {"udp segmentation", &p4, {N, vnetHeader::kGSOUDPL4, 28, 1400, 20, 6}},
      {"unknown type", &p4, {N, 2, 40, 1400, 20, 16}},
      {"tcp4 on ipv6", &p6, {N, vnetHeader::kGSOTCPv4, 60, 1400, 40, 16}},
      {"tcp6 on ipv4", &p4, {N, vnetHeader::kGSOTCPv6, 40, 1400, 20, 16}},
      {"segments without checksum", &p4, {0, vnetHeader::kGSOTCPv4, 40, 1400, 20, 16}},
      {"segments of size 0", &p4, {N, vnetHeader::kGSOTCPv4, 40, 0, 20, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FinishRead works in place, so each case gets its own copy and the original stays to compare
    // with.
    Bytes p = *c.packet;
    EXPECT_TRUE(FinishRead(c.h, p));
    EXPECT_EQ(p, *c.packet);
  }
  // With no bytes at all, even a checksum start of 0 is already at the end, and there is no IP
  // version to check the segmentation type against.
  Bytes empty;
  EXPECT_TRUE(FinishRead({N, vnetHeader::kGSOTCPv4, 40, 1400, 0, 16}, empty));
  EXPECT_TRUE(FinishRead({N, 0, 0, 0, 0, 0}, empty));
}

TEST(VnetHeader, TCPHeadersLenOfPacketsThatCanBeSegmented) {
  auto v4 = ip("10.7.0.2"), d4 = ip("203.0.113.5"), v6 = ip("fd00::2"), d6 = ip("2001:db8::1");
  Bytes tcp4 = tcpPacket(v4, d4, {.sport = 1, .dport = 2, .data = data(100)});
  Bytes tcp6 = tcpPacket(v6, d6, {.sport = 1, .dport = 2, .data = data(100)});
  Bytes withOptions = tcp4;
  // The upper nibble of this byte counts 32-bit words: 8 gives 32 bytes, so the headers take 20 +
  // 32 = 52, with the first 12 data bytes now serving as options.
  withOptions[20 + 12] = 8 << 4;  // 32-byte TCP header
  Bytes shortOptions = withOptions;
  // One byte short of the 52 that the headers claim.
  shortOptions.resize(20 + 31);
  Bytes tinyOffset = tcp4;
  tinyOffset[20 + 12] = 4 << 4;
  Bytes ipOptions = tcp4;
  ipOptions.insert(ipOptions.begin() + 20, {1, 1, 1, 0});  // NOPs, end of options
  // Version 4 with six words makes a 24-byte IP header, hence 24 + 20 = 44. The total length and
  // header checksum stay as they were and must not change the answer.
  ipOptions[0] = 0x46;
  Bytes tinyIHL = tcp4;
  tinyIHL[0] = 0x44;
  Bytes moreFragments = tcp4, fragmentOffset = tcp4;
  // Either a more-fragments bit or a nonzero offset marks a fragment, which cannot be segmented as
  // a whole TCP packet; the don't-fragment bit alone, 0x4000, does not.
  put16(moreFragments, 6, 0x2000);
  put16(fragmentOffset, 6, 0x0010);
  Bytes dontFragment = tcp4;
  put16(dontFragment, 6, 0x4000);
  Bytes extension = tcp6;
  extension[6] = 0;  // hop-by-hop options first
  Bytes version5 = tcp4;
  // The length nibble stays a valid 5, so only the version can cause the refusal.
  version5[0] = 0x55;
  struct Case {
    const char* name;
    Bytes packet;
    size_t want;
  } cases[] = {
      {"tcp4", tcp4, 40},
      {"tcp4 with options", withOptions, 52},
      {"tcp4 ip options", ipOptions, 44},
      {"tcp4 don't fragment", dontFragment, 40},
      {"tcp6", tcp6, 60},
      {"udp4", udpPacket(v4, d4, 1, 2, data(100)), 0},
      {"udp6", udpPacket(v6, d6, 1, 2, data(100)), 0},
      {"options cut off", shortOptions, 0},
      {"data offset below 5", tinyOffset, 0},
      {"ihl below 5", tinyIHL, 0},
      {"more fragments", moreFragments, 0},
      {"fragment offset", fragmentOffset, 0},
      {"ipv6 extension header", extension, 0},
      {"version 5", version5, 0},
      {"ipv4 header only", Bytes(tcp4.begin(), tcp4.begin() + 20), 0},
      {"ipv6 header cut", Bytes(tcp6.begin(), tcp6.begin() + 39), 0},
      {"empty", Bytes{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TCPHeadersLen(c.packet), c.want);
  }
}

// A large TCP packet goes out as one packet for the kernel to segment: the header names the
// segment size that fits the MTU, and the checksum field holds the pseudo-header sum that,
// completed over the whole packet, is the checksum that the stack had computed.
TEST(VnetHeader, PrepareWriteMakesLargeTCPPacketsSegmentable) {
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    size_t payload;
  } cases[] = {
      {"ipv4", "203.0.113.5", "10.7.0.2", 60000},
      {"ipv4 one byte over", "203.0.113.5", "10.7.0.2", 1461},
      {"ipv6", "2001:db8::1", "fd00::2", 65000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = tcpPacket(ip(c.src), ip(c.dst), {.sport = 443, .dport = 40000, .seq = 77,
                                               .flags = ACK | PSH, .data = data(c.payload)});
    size_t hl = TCPHeadersLen(p), l4 = ipLen(p);
    // PrepareWrite sees only the headers and the total size; the payload is never handed to it.
    Bytes headers(p.begin(), p.begin() + hl);
    auto h = PrepareWrite(headers, p.size(), 1500);
    EXPECT_EQ(h.Flags, vnetHeader::kNeedsCsum);
    EXPECT_EQ(h.GSOType, l4 == 20 ? vnetHeader::kGSOTCPv4 : vnetHeader::kGSOTCPv6);
    EXPECT_EQ(h.HdrLen, hl);
    // For IPv4 this is 1500 - 40 = 1460, so 1461 bytes of data need two segments; for IPv6 it is
    // 1500 - 60 = 1440.
    EXPECT_EQ(h.GSOSize, 1500 - hl);
    EXPECT_EQ(h.CsumStart, l4);
    EXPECT_EQ(h.CsumOffset, 16);
    // The length summed here covers the whole unsegmented TCP packet, not one segment.
    EXPECT_EQ(get16(headers, l4 + 16), pseudoSum(ip(c.src), ip(c.dst), kTCP, p.size() - l4));
    Bytes sent = headers;
    sent.insert(sent.end(), p.begin() + hl, p.end());
    ASSERT_EQ(sent.size(), p.size());
    EXPECT_FALSE(FinishRead(h, sent));
    EXPECT_TRUE(sent == p);
  }
}

TEST(VnetHeader, PrepareWriteLeavesEveryOtherPacketWhole) {
  auto s = ip("203.0.113.5"), d = ip("10.7.0.2");
  // 1460 + 40 is exactly 1500, the largest packet that still goes out unchanged.
  Bytes fits = tcpPacket(s, d, {.sport = 443, .dport = 40000, .data = data(1460)});
  Bytes udp = udpPacket(s, d, 53, 40000, data(3000));
  struct Case {
    const char* name;
    Bytes packet;
    size_t mtu;
  } cases[] = {
      {"tcp that fits the mtu", fits, 1500},
      {"udp over the mtu", udp, 1500},
      {"mtu not above the headers", fits, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This is 0 for the UDP packet, so PrepareWrite gets no header bytes and must cope with that.
    // In the last case an MTU of 40 less 40 header bytes leaves no room for data, and a segment
    // size of 0 is one that FinishRead refuses.
    size_t hl = TCPHeadersLen(c.packet);
    Bytes headers(c.packet.begin(), c.packet.begin() + hl);
    Bytes before = headers;
    auto h = PrepareWrite(headers, c.packet.size(), c.mtu);
    EXPECT_EQ(h.Flags, 0);
    EXPECT_EQ(h.GSOType, vnetHeader::kGSONone);
    EXPECT_EQ(headers, before);
  }
}

}  // namespace
}  // namespace halvik::tun
