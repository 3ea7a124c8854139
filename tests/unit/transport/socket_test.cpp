// Sockets: deadlines that move while a call is blocked, Close waking blocked calls, half-close,
// datagrams.
#include "base/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"
#include "support/loopback.h"
#include "support/raw_socket.h"

namespace halvik::base {
namespace {

using namespace std::chrono_literals;
using testing::bytesOf;
using testing::tcpPair;

Duration since(Time t) { return Now() - t; }

// Runs f on another thread and returns its result with the time it took.
template <class F>
auto timed(F f) {
  // The task copies f, but what f captured by reference must live until the future is done. The
  // clock starts on the new thread, so a late start shortens the measured time. The future's
  // destructor waits for f, so a call that never wakes hangs the test.
  return std::async(std::launch::async, [f]() mutable {
    Time start = Now();
    auto r = f();
    return std::make_pair(std::move(r), since(start));
  });
}

// Blocks a writer: shrinks the buffers and keeps writing until a write would block.
Error writeUntilBlocked(Socket& s) {
  // With nobody reading, 8 MiB is more than the socket buffers take, so this one Write blocks
  // until a deadline or Close ends it. Callers set a small send buffer first.
  std::vector<uint8_t> big(8 << 20, 0x5a);
  return s.Write(big);
}

TEST(SocketDeadline, PassedDeadlineFailsEvenWithDataWaitingUntilCleared) {
  auto p = tcpPair();
  // The bytes are sent before the deadline is set, so the read below has both data and a passed
  // deadline, and the deadline must win.
  ASSERT_FALSE(p.client.Write(bytesOf("hi")));
  ASSERT_FALSE(p.server.SetReadDeadline(Now() - 1ms));
  uint8_t buf[8];
  auto r = p.server.Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().text();
  EXPECT_EQ(r.error().text(), "i/o timeout");
  // A default Time means no deadline. Both bytes are still there, so the failed read took nothing
  // from the stream.
  ASSERT_FALSE(p.server.SetReadDeadline(Time{}));
  ASSERT_FALSE(p.server.ReadFull(std::span<uint8_t>(buf, 2)));
  EXPECT_EQ(std::string(buf, buf + 2), "hi");
}

TEST(SocketDeadline, MovedEarlierWakesABlockedReader) {
  auto p = tcpPair();
  ASSERT_FALSE(p.server.SetReadDeadline(Now() + 10s));
  auto reader = timed([&] {
    uint8_t b[1];
    return p.server.Read(b);
  });
  std::this_thread::sleep_for(30ms);
  // The new deadline falls about 50 ms after the reader was launched. The bound of 40 ms allows
  // for a late start, and the one of 5 s shows that the old deadline of 10 s no longer counts.
  ASSERT_FALSE(p.server.SetReadDeadline(Now() + 20ms));
  auto [r, took] = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().text();
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 5s);
}

TEST(SocketDeadline, MovedLaterOrClearedKeepsTheReaderWaiting) {
  // The first value is computed once before the loop, but a round takes about 300 ms, so 10 s
  // stays far ahead.
  for (Time later : {Now() + 10s, Time{}}) {
    auto p = tcpPair();
    ASSERT_FALSE(p.server.SetReadDeadline(Now() + 150ms));
    auto reader = timed([&] {
      uint8_t b[1];
      return p.server.Read(b);
    });
    std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(p.server.SetReadDeadline(later));
    std::this_thread::sleep_for(290ms);  // well past the first deadline
    // The byte is sent about 300 ms after the launch, twice the first deadline of 150 ms. A reader
    // still bound by that deadline would have failed by now.
    ASSERT_FALSE(p.client.Write(bytesOf("x")));
    auto [r, took] = reader.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, 1u);
    EXPECT_GE(took, 290ms);
  }
}

TEST(SocketDeadline, WriteDeadlineEndsABlockedWriter) {
  auto p = tcpPair();
  ASSERT_FALSE(p.client.SetWriteBuffer(4096));
  // The writer starts under a distant deadline, so only the move to 20 ms can end it in time.
  ASSERT_FALSE(p.client.SetWriteDeadline(Now() + 10s));
  auto writer = timed([&] { return writeUntilBlocked(p.client); });
  std::this_thread::sleep_for(30ms);
  ASSERT_FALSE(p.client.SetWriteDeadline(Now() + 20ms));
  auto [err, took] = writer.get();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.text();
  EXPECT_LT(took, 5s);
  // The read direction is unaffected.
  ASSERT_FALSE(p.server.Write(bytesOf("ok")));
  uint8_t b[2];
  EXPECT_FALSE(p.client.ReadFull(b));
}

TEST(SocketClose, WakesABlockedReaderAndWriter) {
  auto p = tcpPair();
  ASSERT_FALSE(p.client.SetWriteBuffer(4096));
  // Both directions block on one socket at the same time: the server neither sends, which holds
  // the reader, nor reads, which holds the writer. A single Close has to wake both.
  auto reader = timed([&] {
    uint8_t b[1];
    return p.client.Read(b);
  });
  auto writer = timed([&] { return writeUntilBlocked(p.client); });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(p.client.Close());
  auto [r, rt] = reader.get();
  auto [w, wt] = writer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().text();
  EXPECT_TRUE(Is(w, ErrClosed)) << w.text();
  EXPECT_LT(rt, 5s);
  EXPECT_LT(wt, 5s);
}

TEST(SocketClose, EveryCallAfterCloseFails) {
  auto p = tcpPair();
  ASSERT_FALSE(p.client.Close());
  EXPECT_TRUE(Is(p.client.Close(), ErrClosed));
  uint8_t b[1];
  EXPECT_TRUE(Is(p.client.Read(b).error(), ErrClosed));
  EXPECT_TRUE(Is(p.client.Write(bytesOf("x")), ErrClosed));
  EXPECT_TRUE(Is(p.client.SetDeadline(Now()), ErrClosed));
  EXPECT_TRUE(Is(p.client.CloseWrite(), ErrClosed));
  // The descriptor number is given up with the socket, since the system may hand the same number
  // to the next file opened.
  EXPECT_EQ(p.client.fd(), -1);
  EXPECT_FALSE(p.client.valid());
  // The peer sees the end of the stream.
  auto r = p.server.Read(b);
  EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().text();
}

TEST(SocketClose, ConcurrentClosesCloseOnce) {
  auto p = tcpPair();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Each thread adds 1 if its Close succeeded. The sum must be 1: one thread closes the socket and
  // the other seven get an error.
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { ok += p.client.Close().ok(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
}

// Close racing busy readers, writers and deadline changes: every call returns, none touches
// a descriptor after it was released (TSan and ASan builds watch that).
TEST(SocketClose, RacesWithTrafficAndDeadlineChanges) {
  // The delay before closing runs through 0, 200 up to 1200 microseconds, and the side closed
  // first alternates. The pairs repeat after 14 rounds, so 40 rounds try each at least twice.
  for (int round = 0; round < 40; round++) {
    auto p = tcpPair();
    std::atomic<bool> stop{false};
    auto reader = std::async(std::launch::async, [&] {
      uint8_t b[512];
      for (;;) {
        auto r = p.server.Read(b);
        if (!r) return r.error();
      }
    });
    auto writer = std::async(std::launch::async, [&] {
      std::vector<uint8_t> chunk(4096, 0x33);
      for (;;) {
        if (Error e = p.client.Write(chunk)) return e;
      }
    });
    auto mover = std::async(std::launch::async, [&] {
      // The loop ends on the flag or on the first deadline call that fails, which happens once a
      // socket is closed. The deadlines set are a second ahead or cleared, so they are not meant
      // to end the traffic.
      while (!stop.load()) {
        if (p.client.SetDeadline(Now() + 1s) || p.server.SetReadDeadline(Time{})) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
    ASSERT_FALSE(round % 2 ? p.client.Close() : p.server.Close());
    (void)(round % 2 ? p.server.Close() : p.client.Close());
    // The flag is raised before the futures are collected, so mover.get cannot wait on a loop that
    // nobody stops.
    stop = true;
    Error r = reader.get(), w = writer.get();
    mover.get();
    // Just some error is required: whether a side sees its own Close or the end of the connection
    // depends on the round and the timing.
    EXPECT_TRUE(r);
    EXPECT_TRUE(w);
  }
}

TEST(SocketStream, HalfCloseEndsOneDirectionOnly) {
  auto p = tcpPair();
  ASSERT_FALSE(p.client.Write(bytesOf("question")));
  // The end of the stream follows the bytes already written, so the server reads the whole
  // question before ErrEOF.
  ASSERT_FALSE(p.client.CloseWrite());
  std::string got;
  uint8_t b[64];
  for (;;) {
    // A stream keeps no message boundaries and may hand over "question" in pieces, so the loop
    // collects until the end.
    auto r = p.server.Read(b);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().text();
      break;
    }
    got.append(b, b + *r);
  }
  EXPECT_EQ(got, "question");
  ASSERT_FALSE(p.server.Write(bytesOf("answer")));
  uint8_t a[6];
  ASSERT_FALSE(p.client.ReadFull(a));
  EXPECT_EQ(std::string(a, a + 6), "answer");
}

TEST(SocketStream, GatheredWriteSurvivesPartialWrites) {
  auto p = tcpPair();
  std::vector<uint8_t> head = {0xFE, 0xED}, body(8 << 20);  // beyond what one call takes
  // The pattern runs 0, 16, 32, 49 and so on, with uneven steps, so bytes that are skipped or
  // repeated after a partial write show up as a mismatch.
  for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(i * 131 >> 3);
  // The reader has to run on its own thread: the Write below cannot finish until someone drains
  // the 8 MiB.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got(head.size() + body.size());
    Error err = p.server.ReadFull(got);
    return std::make_pair(err, got);
  });
  ASSERT_FALSE(p.client.Write(head, body));
  // An empty first part must neither fail nor end the write. These two bytes are read last, into
  // tail, after the reader has taken exactly the first write.
  ASSERT_FALSE(p.client.Write({}, head));  // an empty head
  auto [err, got] = reader.get();
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + 2)) << "body bytes out of place";
  uint8_t tail[2];
  ASSERT_FALSE(p.server.ReadFull(tail));
  EXPECT_EQ(tail[0], 0xFE);
}

TEST(SocketStream, ReadFullTellsEndFromUnexpectedEnd) {
  struct Case {
    std::string sent;
    size_t want;
    Error err;
  };
  // Four bytes are wanted each time. None before the end gives ErrEOF, two give ErrUnexpectedEOF,
  // and all four succeed although the stream ends right after them.
  for (const Case& c : {Case{"", 4, ErrEOF}, Case{"ab", 4, ErrUnexpectedEOF}, Case{"abcd", 4, {}}}) {
    auto p = tcpPair();
    ASSERT_FALSE(p.client.Write(bytesOf(c.sent)));
    // The client is closed before the server reads, so this also needs data sent ahead of Close to
    // arrive.
    ASSERT_FALSE(p.client.Close());
    std::vector<uint8_t> buf(c.want);
    Error err = p.server.ReadFull(buf);
    EXPECT_EQ(err, c.err) << "sent " << c.sent.size() << " bytes: " << err.text();
  }
}

TEST(SocketStream, AddressesOfBothEnds) {
  auto p = tcpPair();
  EXPECT_EQ(p.client.RemoteAddr(), p.server.LocalAddr());
  EXPECT_EQ(p.client.LocalAddr(), p.server.RemoteAddr());
  EXPECT_EQ(p.client.RemoteAddr().rfind("127.0.0.1:", 0), 0u) << p.client.RemoteAddr();
  // The system can no longer be asked once the descriptor is gone, so the socket has to remember
  // the address itself.
  std::string remote = p.client.RemoteAddr();
  ASSERT_FALSE(p.client.Close());
  EXPECT_EQ(p.client.RemoteAddr(), remote) << "the address is lost on Close";
}

TEST(SocketStream, AdoptedDescriptorsGetDeadlinesToo) {
  int fds[2];
  ASSERT_TRUE(testing::BlockingStreamPair(fds));
  // Each Socket takes over one raw descriptor of the pair, which was opened in blocking mode.
  Socket a(fds[0]), b(fds[1]);
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_FALSE(a.Write(bytesOf("ping")));
  uint8_t buf[4];
  ASSERT_FALSE(b.ReadFull(buf));
  ASSERT_FALSE(b.SetReadDeadline(Now() + 20ms));
  auto r = b.Read(buf);  // would block forever on the original blocking descriptor
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().text();
}

TEST(Listener, CloseWakesABlockedAcceptAndLaterAcceptsFail) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto acceptor = timed([&] { return l->Accept(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(l->Close());
  auto [r, took] = acceptor.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().text();
  EXPECT_LT(took, 5s);
  // A closed listener answers at once, so this call needs no deadline.
  EXPECT_TRUE(Is(l->Accept().error(), ErrClosed));
}

TEST(Listener, AcceptDeadline) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  ASSERT_FALSE(l->SetDeadline(Now() + 30ms));
  auto r = l->Accept();
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().text();
}

TEST(Listener, EmptyHostListensOnLoopbackToo) {
  // The system picks one port for the listener, and that same port is dialled over IPv4 and IPv6
  // below.
  auto l = ListenTCP(":0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto hp = SplitHostPort(l->Addr());
  ASSERT_TRUE(hp.ok());
  for (std::string host : {"127.0.0.1", "::1"}) {
    // JoinHostPort supplies the brackets that "::1" needs in front of a port.
    auto c = DialTCP(Context::Background(), JoinHostPort(host, hp->port));
    if (!c && host == "::1") continue;  // no IPv6 loopback here
    ASSERT_TRUE(c.ok()) << host << ": " << c.error().text();
    auto s = l->Accept();
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
}

TEST(UDPSocket, DatagramsBothWaysWithTruncationReported) {
  auto srv = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  auto cli = DialUDP(Context::Background(), srv->LocalAddr());
  ASSERT_TRUE(cli.ok()) << cli.error().text();
  EXPECT_EQ(cli->RemoteAddr(), srv->LocalAddr());

  struct Case {
    size_t sent, buf, got;
    bool truncated;
  };
  // Around a buffer of 16 bytes: 16 fit exactly and are not truncated, 17 lose one byte and set
  // the flag. An empty datagram is a successful receive of 0 bytes.
  for (const Case& c : {Case{0, 16, 0, false}, Case{16, 16, 16, false}, Case{17, 16, 16, true}}) {
    std::vector<uint8_t> out(c.sent, 0x42), in(c.buf);
    ASSERT_FALSE(cli->Send(out));
    SockAddr from;
    // The flag starts as the opposite of the expected value, so the receive has to write it in
    // both cases.
    bool truncated = !c.truncated;
    auto n = srv->RecvFrom(in, &from, &truncated);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, c.got) << "datagram of " << c.sent;
    EXPECT_EQ(truncated, c.truncated) << "datagram of " << c.sent;
    EXPECT_EQ(from.String(), cli->LocalAddr());
    // The reply goes to the address just received. The client is connected to the server, so it
    // accepts the datagram only because it comes from there.
    ASSERT_FALSE(srv->SendTo(std::span<const uint8_t>(out.data(), c.got), from));
    auto back = cli->Recv(in);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.got);
  }
}

// A datagram of n bytes, each byte telling its datagram (i) and position.
std::vector<uint8_t> datagramOf(size_t i, size_t n) {
  std::vector<uint8_t> d(n);
  // Values wrap at 256. Datagram 2 starts 74, 75, 76, and as 37 is odd the first bytes repeat only
  // every 256 datagrams.
  for (size_t k = 0; k < n; k++) d[k] = uint8_t(i * 37 + k);
  return d;
}

TEST(UDPSocket, SegmentedSendArrivesAsSeparateDatagrams) {
  auto srv = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  auto cli = DialUDP(Context::Background(), srv->LocalAddr());
  ASSERT_TRUE(cli.ok()) << cli.error().text();
  (void)srv->SetReadDeadline(Now() + 5s);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  // Allowed are equal sizes, with a shorter last one if need be, and up to 64 datagrams; the last
  // case sits right at that limit.
  for (const Case& c : {Case{"equal", {1350, 1350, 1350}}, Case{"short last", {1350, 1350, 7}},
                        Case{"one", {500}}, Case{"many small", std::vector<size_t>(64, 20)}}) {
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::span<const uint8_t>> parts;
    for (size_t i = 0; i < c.sizes.size(); i++) sent.push_back(datagramOf(i, c.sizes[i]));
    for (const auto& d : sent) parts.emplace_back(d);
    Error err = cli->SendSegmented(parts);
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    for (size_t i = 0; i < sent.size(); i++) {
      std::vector<uint8_t> in(2048);
      // One receive must return one datagram. The buffer is larger than any of them, so segments
      // that arrived joined would show as a wrong size.
      auto n = srv->Recv(in);
      ASSERT_TRUE(n.ok()) << c.name << " datagram " << i << ": " << n.error().text();
      in.resize(*n);
      EXPECT_EQ(in, sent[i]) << c.name << " datagram " << i;
    }
  }
  std::vector<uint8_t> d(10);
  std::vector<std::span<const uint8_t>> tooMany(65, std::span<const uint8_t>(d));
  // The sense is reversed from here on: EXPECT_TRUE on an Error means that the call must be
  // refused. 64 passed above and 65 does not.
  EXPECT_TRUE(cli->SendSegmented(tooMany)) << "65 segments";
  EXPECT_TRUE(cli->SendSegmented({})) << "no datagram";
  std::vector<uint8_t> a(100), b(200), none;
  for (const auto& bad : {std::vector<std::span<const uint8_t>>{a, b, a},  // a longer one after
                          std::vector<std::span<const uint8_t>>{b, a, b},  // a shorter one inside
                          std::vector<std::span<const uint8_t>>{none, none}})
    EXPECT_TRUE(cli->SendSegmented(bad)) << "unequal or empty sizes are refused";
}

TEST(UDPSocket, BatchedReceiveKeepsOrderSourcesAndTruncation) {
  auto srv = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  auto a = DialUDP(Context::Background(), srv->LocalAddr());
  auto b = DialUDP(Context::Background(), srv->LocalAddr());
  ASSERT_TRUE(a.ok() && b.ok());
  (void)srv->SetReadDeadline(Now() + 5s);
  // a, b, a, b ... with sizes 0, 10, ..., the last one longer than its slot.
  constexpr size_t kSent = 7, kSlot = 64;
  // Even datagrams come from a and odd ones from b, with sizes 0, 10, 20, 30, 40, 50 and finally
  // 65, one byte more than a slot holds.
  for (size_t i = 0; i < kSent; i++)
    ASSERT_FALSE((i % 2 ? *b : *a).Send(datagramOf(i, i + 1 == kSent ? kSlot + 1 : i * 10)));
  std::vector<uint8_t> storage(Socket::kMaxBatch * kSlot);
  std::vector<DatagramSlot> slots(Socket::kMaxBatch + 1);  // more slots than one call fills
  // Every slot gets its own 64 bytes except the extra one, which shares the last piece so that its
  // view stays inside storage.
  for (size_t i = 0; i < slots.size(); i++)
    slots[i].buf = std::span(storage).subspan(std::min(i, Socket::kMaxBatch - 1) * kSlot, kSlot);
  size_t seen = 0;
  // Seven datagrams at no more than three a call need at least three calls. A call may return
  // fewer than asked, so the loop counts datagrams and not calls.
  while (seen < kSent) {
    auto n = srv->RecvBatch(std::span(slots).first(3));  // several calls, each taking what waits
    ASSERT_TRUE(n.ok()) << n.error().text();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, 3u);
    for (size_t k = 0; k < *n; k++, seen++) {
      SCOPED_TRACE(seen);
      const DatagramSlot& d = slots[k];
      // The expected datagram is built again from its index. For the last one, 65 bytes are
      // compared with a 64-byte slot: truncated is set, n is 64 and the first 64 bytes must match.
      const auto want = datagramOf(seen, seen + 1 == kSent ? kSlot + 1 : seen * 10);
      EXPECT_EQ(d.truncated, want.size() > kSlot);
      EXPECT_EQ(d.n, std::min(want.size(), kSlot));
      EXPECT_TRUE(std::equal(d.buf.begin(), d.buf.begin() + ptrdiff_t(d.n), want.begin()));
      EXPECT_EQ(d.from.String(), (seen % 2 ? *b : *a).LocalAddr());
    }
  }
  // Without slots there is nothing to fill, so the call returns 0 at once, although no datagram is
  // waiting.
  auto none = srv->RecvBatch({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  (void)srv->SetReadDeadline(Now() + 30ms);
  EXPECT_TRUE(Is(srv->RecvBatch(slots).error(), ErrDeadlineExceeded)) << "nothing left: waits";
}

TEST(UDPSocket, BatchedSendToReachesThePeerInOrder) {
  auto srv = ListenUDP("127.0.0.1:0");
  auto peer = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(srv.ok() && peer.ok());
  (void)peer->SetReadBuffer(4 << 20);
  auto to = SockAddr::ParseIPPort(peer->LocalAddr());
  ASSERT_TRUE(to.ok());
  // More than one call's worth, of mixed sizes, one of them empty.
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::span<const uint8_t>> parts;
  // Sizes go up in steps of 53 and wrap at 1400: 0, 53, 106, and 31 at index 27. Two full batches
  // and five more need at least three rounds of sending, which must keep the order.
  for (size_t i = 0; i < Socket::kMaxBatch * 2 + 5; i++) sent.push_back(datagramOf(i, (i * 53) % 1400));
  for (const auto& d : sent) parts.emplace_back(d);
  ASSERT_FALSE(srv->SendBatchTo(parts, *to));
  (void)peer->SetReadDeadline(Now() + 5s);
  for (size_t i = 0; i < sent.size(); i++) {
    std::vector<uint8_t> in(2048);
    SockAddr from;
    // The whole run was sent before this first receive, which is why the peer asked for a large
    // buffer.
    auto n = peer->RecvFrom(in, &from);
    ASSERT_TRUE(n.ok()) << "datagram " << i << ": " << n.error().text();
    in.resize(*n);
    EXPECT_EQ(in, sent[i]) << "datagram " << i;
    EXPECT_EQ(from.String(), srv->LocalAddr());
  }
  ASSERT_FALSE(srv->Close());
  EXPECT_TRUE(Is(srv->SendBatchTo(parts, *to), ErrClosed));
}

TEST(UDPSocket, CloseWakesABlockedReceiver) {
  auto srv = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(srv.ok());
  auto receiver = timed([&] {
    uint8_t b[16];
    // A null source pointer is allowed when the sender's address is not wanted.
    return srv->RecvFrom(b, nullptr);
  });
  std::this_thread::sleep_for(30ms);
  ASSERT_FALSE(srv->Close());
  auto [r, took] = receiver.get();
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().text();
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace halvik::base
