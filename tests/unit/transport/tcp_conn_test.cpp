// The 2-byte length framing over byte streams: wire form, limits, ends of stream, concurrent
// writers, deadlines and Close.
#include "socket_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/socket.h"
#include "support/loopback.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;
using testing::tcpPair;

// A conn on the client end of a loopback pair, the raw server end as its peer.
struct Framed {
  std::unique_ptr<Conn> conn;
  base::Socket peer;
};
Framed framed() {
  auto p = tcpPair();
  return {NewTCPConn(std::move(p.client)), std::move(p.server)};
}

Bytes readExactly(base::Socket& s, size_t n) {
  Bytes b(n);
  base::Error err = s.ReadFull(b);
  EXPECT_FALSE(err) << err.text();
  return b;
}

TEST(TCPConn, WireFormOfPackets) {
  Bytes max(kMaxFramedPacket);
  for (size_t i = 0; i < max.size(); i++) max[i] = uint8_t(i * 7);
  for (const Bytes& packet : {Bytes{}, Bytes{0xAA, 0xBB, 0xCC}, Bytes(256, 1), max}) {
    auto f = framed();
    ASSERT_FALSE(f.conn->WritePacket(packet)) << packet.size();
    Bytes hdr = readExactly(f.peer, 2);
    EXPECT_EQ(size_t(hdr[0]) << 8 | hdr[1], packet.size());
    EXPECT_EQ(readExactly(f.peer, packet.size()), packet);
    // Read back through the framing, from what the peer echoes.
    ASSERT_FALSE(f.peer.Write(hdr));
    ASSERT_FALSE(f.peer.Write(packet));
    auto back = f.conn->ReadPacket();
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, packet);
  }
}

TEST(TCPConn, ThreeBytesTravelAsFive) {
  auto f = framed();
  ASSERT_FALSE(f.conn->WritePacket(Bytes{0xAA, 0xBB, 0xCC}));
  ASSERT_FALSE(f.conn->Close());
  Bytes all;
  uint8_t buf[16];
  for (;;) {
    auto n = f.peer.Read(buf);
    if (!n) break;
    all.insert(all.end(), buf, buf + *n);
  }
  EXPECT_EQ(all, (Bytes{0x00, 0x03, 0xAA, 0xBB, 0xCC}));
}

TEST(TCPConn, OversizedPacketIsRefusedWithNothingWritten) {
  auto f = framed();
  for (size_t size : {size_t(65536), size_t(100000)}) {
    Bytes big(size, 0xEE);
    base::Error err = f.conn->WritePacket(big);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "packet of " + std::to_string(size) + " bytes exceeds 65535");
  }
  // The next packet is the first thing on the wire.
  ASSERT_FALSE(f.conn->WritePacket(Bytes{0x01}));
  EXPECT_EQ(readExactly(f.peer, 3), (Bytes{0x00, 0x01, 0x01}));
}

TEST(TCPConn, EndOfStreamAgainstUnexpectedEnd) {
  struct Case {
    const char* name;
    Bytes wire;       // what the peer sends before closing
    size_t packets;   // complete packets before the end
    base::Error end;  // the error after them
  };
  const Case cases[] = {
      {"nothing", {}, 0, base::ErrEOF},
      {"after a complete packet", {0x00, 0x02, 0x10, 0x11}, 1, base::ErrEOF},
      {"after an empty packet", {0x00, 0x00}, 1, base::ErrEOF},
      {"one header byte", {0x00}, 0, base::ErrUnexpectedEOF},
      {"a packet then one header byte", {0x00, 0x01, 0x7F, 0x05}, 1, base::ErrUnexpectedEOF},
      {"inside a payload", {0x00, 0x04, 0x01, 0x02}, 0, base::ErrUnexpectedEOF},
      {"a header and no payload", {0x00, 0x04}, 0, base::ErrEOF},
  };
  for (const Case& c : cases) {
    auto f = framed();
    ASSERT_FALSE(f.peer.Write(c.wire));
    ASSERT_FALSE(f.peer.Close());
    for (size_t i = 0; i < c.packets; i++) {
      auto p = f.conn->ReadPacket();
      EXPECT_TRUE(p.ok()) << c.name << ": " << p.error().text();
    }
    auto last = f.conn->ReadPacket();
    ASSERT_FALSE(last.ok()) << c.name;
    EXPECT_EQ(last.error(), c.end) << c.name << ": " << last.error().text();
  }
}

// Writer w's packet i: its length and every byte follow from (w, i), so a reader can tell a
// well-formed packet from a torn or interleaved one.
Bytes packetOf(uint8_t w, uint16_t i) {
  Bytes p(3 + (i * 37 + w * 101) % 3000);
  p[0] = w;
  p[1] = uint8_t(i >> 8);
  p[2] = uint8_t(i);
  for (size_t k = 3; k < p.size(); k++) p[k] = uint8_t(w * 31 + i + k);
  return p;
}

TEST(TCPConn, ConcurrentWritersNeverInterleave) {
  auto p = tcpPair();
  auto writer = NewTCPConn(std::move(p.client));
  auto reader = NewTCPConn(std::move(p.server));
  constexpr uint16_t kEach = 1000;
  auto write = [&](uint8_t w) {
    for (uint16_t i = 0; i < kEach; i++) {
      base::Error err = writer->WritePacket(packetOf(w, i));
      if (err) return err;
    }
    return base::Error{};
  };
  auto a = std::async(std::launch::async, write, uint8_t(1));
  auto b = std::async(std::launch::async, write, uint8_t(2));
  uint16_t next[3] = {0, 0, 0};
  for (int n = 0; n < 2 * kEach; n++) {
    auto pkt = reader->ReadPacket();
    ASSERT_TRUE(pkt.ok()) << "packet " << n << ": " << pkt.error().text();
    ASSERT_GE(pkt->size(), 3u);
    uint8_t w = (*pkt)[0];
    ASSERT_TRUE(w == 1 || w == 2) << "packet " << n;
    uint16_t i = uint16_t((*pkt)[1] << 8 | (*pkt)[2]);
    ASSERT_EQ(i, next[w]) << "writer " << int(w) << " out of order";
    ASSERT_EQ(*pkt, packetOf(w, i)) << "packet " << i << " of writer " << int(w) << " is torn";
    next[w]++;
  }
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(next[2], kEach);
}

TEST(TCPConn, PacketsStayValidWhileLaterOnesAreRead) {
  auto f = framed();
  ASSERT_FALSE(f.peer.Write(Bytes{0x00, 0x02, 0x01, 0x02, 0x00, 0x02, 0x03, 0x04}));
  auto first = f.conn->ReadPacket();
  auto second = f.conn->ReadPacket();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, (Bytes{0x01, 0x02}));
  EXPECT_EQ(*second, (Bytes{0x03, 0x04}));
}

TEST(TCPConn, DeadlineAndCloseWakeABlockedReader) {
  for (bool byClose : {false, true}) {
    auto f = framed();
    auto read = std::async(std::launch::async, [&] {
      auto r = f.conn->ReadPacket();
      return r.ok() ? base::Error{} : r.error();
    });
    std::this_thread::sleep_for(30ms);
    if (byClose) {
      ASSERT_FALSE(f.conn->Close());
    } else {
      ASSERT_FALSE(f.conn->SetDeadline(base::Now() + 10ms));
    }
    base::Error err = read.get();
    EXPECT_TRUE(base::Is(err, byClose ? base::ErrClosed : base::ErrDeadlineExceeded)) << err.text();
  }
}

TEST(TCPConn, PropertiesRemoteAddrAndNoDelay) {
  auto p = tcpPair();
  int fd = p.client.fd();
  int nodelay = 1;
  socklen_t len = sizeof(nodelay);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len), 0);
  ASSERT_EQ(nodelay, 0) << "sockets start with Nagle on";
  auto conn = NewTCPConn(std::move(p.client));
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len), 0);
  EXPECT_NE(nodelay, 0);
  EXPECT_EQ(conn->kind(), Kind::Stream);
  EXPECT_EQ(conn->MaxPacketSize(), 16448);
  EXPECT_EQ(conn->RemoteAddr(), p.server.LocalAddr());
}

// A byte stream that hands out its bytes a few at a time, then ends.
class ChunkedStream final : public ByteStream {
 public:
  ChunkedStream(Bytes data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return base::ErrEOF;
    size_t n = std::min({chunk_, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    reads++;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return base::New("read-only"); }
  base::Error Close() override { return {}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  std::string RemoteAddr() const override { return "chunked"; }
  int reads = 0;

 private:
  Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(TCPConn, PacketsSplitAcrossReadsOfAnyByteStream) {
  std::vector<Bytes> packets = {Bytes{}, Bytes(1, 9), Bytes(300, 3), Bytes(65535, 5), Bytes(70, 7)};
  Bytes wire;
  for (const Bytes& p : packets) {
    wire.push_back(uint8_t(p.size() >> 8));
    wire.push_back(uint8_t(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  for (size_t chunk : {size_t(1), size_t(3), size_t(4096), size_t(1 << 20)}) {
    auto stream = std::make_unique<ChunkedStream>(wire, chunk);
    ChunkedStream* raw = stream.get();
    auto conn = NewTCPConn(std::move(stream));
    EXPECT_EQ(conn->RemoteAddr(), "chunked");
    for (const Bytes& want : packets) {
      auto got = conn->ReadPacket();
      ASSERT_TRUE(got.ok()) << "chunk " << chunk << ": " << got.error().text();
      ASSERT_EQ(*got, want) << "chunk " << chunk;
    }
    EXPECT_EQ(conn->ReadPacket().error(), base::ErrEOF);
    if (chunk >= 4096) {
      EXPECT_LT(raw->reads, 40) << "reads are not buffered";
    }
  }
}

// A byte stream that records each Write call.
class RecordingStream final : public ByteStream {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::ErrEOF; }
  base::Error Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    return {};
  }
  base::Error Close() override { return {}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  std::string RemoteAddr() const override { return "recording"; }
  std::vector<Bytes> writes;
};

TEST(TCPConn, EachPacketIsOneWriteOnAnyByteStream) {
  auto stream = std::make_unique<RecordingStream>();
  RecordingStream* rec = stream.get();
  auto conn = NewTCPConn(std::move(stream));
  ASSERT_FALSE(conn->WritePacket(Bytes{0xAA, 0xBB, 0xCC}));
  ASSERT_FALSE(conn->WritePacket(Bytes{}));
  ASSERT_TRUE(conn->WritePacket(Bytes(65536)));
  ASSERT_FALSE(conn->WritePacket(Bytes(65535, 0x01)));
  ASSERT_EQ(rec->writes.size(), 3u);
  EXPECT_EQ(rec->writes[0], (Bytes{0x00, 0x03, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(rec->writes[1], (Bytes{0x00, 0x00}));
  ASSERT_EQ(rec->writes[2].size(), 65537u);
  EXPECT_EQ(rec->writes[2][0], 0xFF);
  EXPECT_EQ(rec->writes[2][1], 0xFF);
  EXPECT_EQ(rec->writes[2][65536], 0x01);
}

}  // namespace
}  // namespace halvik::transport
