// Test helpers: IPv4 and IPv6 packets with TCP, UDP and ICMP built and read byte by byte, with
// real checksums, and a fake TUN device whose packets the test injects and collects.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/queue.h"
#include "tun/checksum.h"
#include "tun/device.h"

namespace halvik::tun::testpkt {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
inline uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

inline base::IPAddr ip(const char* text) { return *base::IPAddr::Parse(text); }

inline Bytes addrBytes(const base::IPAddr& a) {
  if (a.is4()) {
    Bytes b(4);
    put32(b, 0, a.v4());
    return b;
  }
  auto v = a.bytes16();
  return Bytes(v.begin(), v.end());
}

// The transport checksum over the pseudo-header of src, dst, proto and the segment.
inline uint16_t transportChecksum(const base::IPAddr& src, const base::IPAddr& dst, uint8_t proto,
                                  const Bytes& seg) {
  Bytes ph = addrBytes(src);
  Bytes d = addrBytes(dst);
  ph.insert(ph.end(), d.begin(), d.end());
  if (src.is4()) {
    ph.insert(ph.end(), {0, proto, static_cast<uint8_t>(seg.size() >> 8), static_cast<uint8_t>(seg.size())});
  } else {
    Bytes tail(8, 0);
    put32(tail, 0, static_cast<uint32_t>(seg.size()));
    tail[7] = proto;
    ph.insert(ph.end(), tail.begin(), tail.end());
  }
  ph.insert(ph.end(), seg.begin(), seg.end());
  return InternetChecksum(ph);
}

struct IPOpts {
  uint16_t id = 1;
  uint16_t fragField = 0;  // IPv4 flags and fragment offset
};

// An IP packet around payload (IPv4 header with its checksum, or a plain IPv6 header).
inline Bytes ipPacket(const base::IPAddr& src, const base::IPAddr& dst, uint8_t proto,
                      const Bytes& payload, IPOpts o = {}) {
  Bytes p;
  if (src.is4()) {
    p.assign(20, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(20 + payload.size()));
    put16(p, 4, o.id);
    put16(p, 6, o.fragField);
    p[8] = 64;
    p[9] = proto;
    Bytes s = addrBytes(src), d = addrBytes(dst);
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
    put16(p, 10, InternetChecksum(std::span<const uint8_t>(p.data(), 20)));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    put16(p, 4, static_cast<uint16_t>(payload.size()));
    p[6] = proto;
    p[7] = 64;
    Bytes s = addrBytes(src), d = addrBytes(dst);
    std::memcpy(&p[8], s.data(), 16);
    std::memcpy(&p[24], d.data(), 16);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

enum : uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

struct TCPSeg {
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 65535;
  Bytes data;
  Bytes options;  // a multiple of 4 bytes
};

inline Bytes tcpPacket(const base::IPAddr& src, const base::IPAddr& dst, const TCPSeg& t) {
  Bytes s(20, 0);
  put16(s, 0, t.sport);
  put16(s, 2, t.dport);
  put32(s, 4, t.seq);
  put32(s, 8, t.ack);
  s[12] = static_cast<uint8_t>((5 + t.options.size() / 4) << 4);
  s.insert(s.end(), t.options.begin(), t.options.end());
  s[13] = t.flags;
  put16(s, 14, t.window);
  s.insert(s.end(), t.data.begin(), t.data.end());
  put16(s, 16, transportChecksum(src, dst, 6, s));
  return ipPacket(src, dst, 6, s);
}

inline Bytes udpPacket(const base::IPAddr& src, const base::IPAddr& dst, uint16_t sport,
                       uint16_t dport, const Bytes& data) {
  Bytes s(8, 0);
  put16(s, 0, sport);
  put16(s, 2, dport);
  put16(s, 4, static_cast<uint16_t>(8 + data.size()));
  s.insert(s.end(), data.begin(), data.end());
  uint16_t c = transportChecksum(src, dst, 17, s);
  put16(s, 6, c == 0 ? 0xffff : c);
  return ipPacket(src, dst, 17, s);
}

// An ICMP message: type, code, the 4 bytes of rest-of-header (identifier and sequence) and data.
inline Bytes icmpMessage(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data) {
  Bytes m(8, 0);
  m[0] = type;
  put16(m, 4, id);
  put16(m, 6, seq);
  m.insert(m.end(), data.begin(), data.end());
  put16(m, 2, InternetChecksum(m));
  return m;
}

// What a test reads back from a packet the stack sent.
struct Parsed {
  int version = 0;
  base::IPAddr src, dst;
  uint8_t proto = 0;
  Bytes payload;  // the transport segment
};

inline std::optional<Parsed> parse(std::span<const uint8_t> p) {
  Parsed r;
  if (p.empty()) return std::nullopt;
  r.version = p[0] >> 4;
  if (r.version == 4 && p.size() >= 20) {
    size_t ihl = (p[0] & 0x0f) * 4u;
    r.src = base::IPAddr::V4(get32(p, 12));
    r.dst = base::IPAddr::V4(get32(p, 16));
    r.proto = p[9];
    r.payload.assign(p.begin() + ihl, p.begin() + get16(p, 2));
    return r;
  }
  if (r.version == 6 && p.size() >= 40) {
    std::array<uint8_t, 16> a, b;
    std::memcpy(a.data(), &p[8], 16);
    std::memcpy(b.data(), &p[24], 16);
    r.src = base::IPAddr::V6(a);
    r.dst = base::IPAddr::V6(b);
    r.proto = p[6];
    r.payload.assign(p.begin() + 40, p.begin() + 40 + get16(p, 4));
    return r;
  }
  return std::nullopt;
}

inline TCPSeg parseTCP(const Bytes& s) {
  TCPSeg t;
  t.sport = get16(s, 0);
  t.dport = get16(s, 2);
  t.seq = get32(s, 4);
  t.ack = get32(s, 8);
  t.flags = s[13];
  t.window = get16(s, 14);
  size_t off = (s[12] >> 4) * 4u;
  t.data.assign(s.begin() + off, s.end());
  return t;
}

// A TUN device in memory: Inject hands a packet to the bridge's read loop, Next returns what the
// bridge wrote. FailReads makes the next Read fail as a removed adapter would.
class FakeDevice final : public Device {
 public:
  FakeDevice() : in_(4096), out_(65536) {}
  base::Error Close() override {
    closed_ = true;
    in_.Close();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto p = in_.Pop();
    if (!p) return failed_ ? failure : base::ErrClosed;
    size_t n = std::min(buf.size(), p->size());
    std::memcpy(buf.data(), p->data(), n);
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> packet) override {
    out_.TryPush(Bytes(packet.begin(), packet.end()));
    return packet.size();
  }
  // What MaxPacket reports: above the MTU for a device that segments TCP itself.
  size_t maxPacket = 0;
  size_t MaxPacket() const override { return maxPacket; }
  // What LastChecked reports for every packet.
  bool checked = false;
  bool LastChecked() const override { return checked; }
  void Inject(Bytes p) { in_.Push(std::move(p)); }
  void FailReads() {
    failed_ = true;
    in_.Close();
  }
  std::optional<Bytes> Next(base::Duration wait) { return out_.PopUntil(base::Now() + wait); }
  bool closed() const { return closed_; }

  inline static const base::Error failure = base::New("adapter removed");

 private:
  base::Queue<Bytes> in_, out_;
  std::atomic<bool> closed_{false}, failed_{false};
};

}  // namespace halvik::tun::testpkt
