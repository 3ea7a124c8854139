// A peer of a shared UDP socket as a packet connection: order, overflow, deadlines, Close.
#include "transport/datagram_flow.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/socket.h"

namespace halvik::transport {
namespace {

using namespace std::chrono_literals;

// Members are built in declaration order and destroyed in reverse, so both sockets and the counter
// exist before the flow and outlive it. The close hook captures this and compares its argument
// with the address of flow, so a Rig must stay where it was built. The flow's queue holds three
// datagrams.
struct Rig {
  base::Socket shared = std::move(*base::ListenUDP("127.0.0.1:0"));
  base::Socket peer = std::move(*base::ListenUDP("127.0.0.1:0"));
  int closes = 0;
  DatagramFlow flow{shared, *base::SockAddr::ParseIPPort(peer.LocalAddr()), 3,
                    [this](DatagramFlow* f) {
                      EXPECT_EQ(f, &flow);
                      closes++;
                    }};
};

TEST(DatagramFlow, DeliversInOrderAndDropsBeyondItsQueue) {
  Rig r;
  EXPECT_EQ(r.flow.kind(), Kind::Datagram);
  EXPECT_EQ(r.flow.MaxPacketSize(), 1350);
  EXPECT_EQ(r.flow.RemoteAddr(), r.peer.LocalAddr());
  // The payloads {1,1}, {2,2} and {3,3} differ, so the reads below would show a swap. Each is a
  // temporary that is gone by the time it is read back.
  for (uint8_t i = 1; i <= 3; i++) EXPECT_TRUE(r.flow.Deliver(Bytes{i, i}));
  EXPECT_FALSE(r.flow.Deliver(Bytes{4})) << "a fourth datagram overflows a queue of three";
  for (uint8_t i = 1; i <= 3; i++) {
    auto p = r.flow.ReadPacket();
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(*p, (Bytes{i, i}));
  }
  // An empty datagram still counts as one: it takes a place in the queue and comes back as a
  // successful read of no bytes, not as an error.
  EXPECT_TRUE(r.flow.Deliver(Bytes{})) << "room again once read";
  auto empty = r.flow.ReadPacket();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(DatagramFlow, WritesGoToThePeer) {
  Rig r;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call means that the
  // call must succeed.
  ASSERT_FALSE(r.flow.WritePacket(Bytes{0xAA, 0xBB}));
  std::array<uint8_t, 16> buf{};
  base::SockAddr from;
  (void)r.peer.SetReadDeadline(base::Now() + 2s);
  // The two-second deadline turns a lost datagram into a failed test instead of a hang.
  auto n = r.peer.RecvFrom(buf, &from);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(buf[1], 0xBB);
  // The flow was given no socket of its own here, so the peer must see the shared socket's address
  // as the source.
  EXPECT_EQ(from.String(), r.shared.LocalAddr());
}

TEST(DatagramFlow, DeadlineMovesWhileAReaderWaits) {
  Rig r;
  // A deadline already in the past ends the read at once, though no datagram ever arrives.
  ASSERT_FALSE(r.flow.SetDeadline(base::Now() - 1s));
  EXPECT_TRUE(base::Is(r.flow.ReadPacket().error(), base::ErrDeadlineExceeded));
  ASSERT_FALSE(r.flow.SetDeadline({}));  // cleared: a reader waits for a datagram
  auto reader = std::async(std::launch::async, [&] { return r.flow.ReadPacket(); });
  // This is an EXPECT and not an ASSERT on purpose of flow: leaving the test here would block in
  // the future's destructor, since only the Deliver below ends the read.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  r.flow.Deliver(Bytes{7});
  auto p = reader.get();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, Bytes{7});
}

TEST(DatagramFlow, CloseWakesTheReaderRunsItsHookOnceAndEndsWrites) {
  Rig r;
  // With exactly one datagram queued, the reader's first read succeeds and its second finds
  // nothing, so the second is the one that Close has to end.
  ASSERT_TRUE(r.flow.Deliver(Bytes{1}));
  auto reader = std::async(std::launch::async, [&] {
    auto first = r.flow.ReadPacket();  // queued before Close: still read
    auto second = r.flow.ReadPacket();
    return std::make_pair(first.ok(), second.ok() ? base::Error{} : second.error());
  });
  // The pause lets the reader reach its second read, so that Close meets a blocked call. The
  // expected results are the same if the reader is slower.
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(r.flow.Close());
  auto [firstOK, secondErr] = reader.get();
  EXPECT_TRUE(firstOK);
  EXPECT_TRUE(base::Is(secondErr, base::ErrClosed)) << secondErr.text();
  // A repeated Close reports ErrClosed and leaves the hook alone, so the count stays at 1.
  EXPECT_TRUE(base::Is(r.flow.Close(), base::ErrClosed));
  EXPECT_EQ(r.closes, 1);
  EXPECT_TRUE(base::Is(r.flow.WritePacket(Bytes{1}), base::ErrClosed));
  EXPECT_FALSE(r.flow.Deliver(Bytes{2}));
}

// The reader's hook runs only when a read finds the queue empty, before it waits: here it
// delivers the datagram that the waiting read then returns.
TEST(DatagramFlow, TheWaitHookRunsOnlyWhenNothingIsQueued) {
  Rig r;
  int waits = 0;
  // The hook calls Deliver on the same flow from inside a read, so the flow must not hold anything
  // there that Deliver waits for. Only the first call delivers; a further wait would run into the
  // deadline.
  EXPECT_TRUE(r.flow.OnReadWait([&] {
    if (++waits == 1) r.flow.Deliver(Bytes{9});
  }));
  ASSERT_TRUE(r.flow.Deliver(Bytes{1}));
  ASSERT_TRUE(r.flow.Deliver(Bytes{2}));
  (void)r.flow.SetDeadline(base::Now() + 2s);
  for (uint8_t i = 1; i <= 2; i++) {
    auto p = r.flow.ReadPacket();
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(*p, Bytes{i});
    EXPECT_EQ(waits, 0) << "datagram " << int(i) << " was queued";
  }
  // The queue is empty now, so this read runs the hook, waits becomes 1 and the hook's datagram
  // {9} is returned.
  auto p = r.flow.ReadPacket();
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(*p, Bytes{9});
  EXPECT_EQ(waits, 1);
  // An empty function removes the hook. The next read then has nothing to wake it and ends at its
  // 20 ms deadline.
  EXPECT_TRUE(r.flow.OnReadWait({}));
  (void)r.flow.SetDeadline(base::Now() + 20ms);
  EXPECT_TRUE(base::Is(r.flow.ReadPacket().error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(waits, 1) << "a removed hook stays out";
}

TEST(DatagramFlow, DeliverAllQueuesInOrderUpToItsRoom) {
  Rig r;
  const Bytes a{1}, b{2, 2}, c{3, 3, 3}, d{4};
  const std::span<const uint8_t> batch[] = {a, b, c, d};
  // The result counts the datagrams taken from the front of the batch: a, b and c fit, d does not.
  EXPECT_EQ(r.flow.DeliverAll(batch), 3u) << "a queue of three";
  for (const Bytes& want : {a, b, c}) {
    auto p = r.flow.ReadPacket();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, want);
  }
  r.flow.Close();
  // All three were read, so there is room again and the 0 can only come from the Close.
  EXPECT_EQ(r.flow.DeliverAll(batch), 0u) << "closed";
}

// A buffer handed to ReadPacketInto carries each datagram whole, whatever it held before, and
// its storage comes back with a later datagram instead of a new allocation.
TEST(DatagramFlow, ReadPacketIntoReusesStorage) {
  Rig r;
  // The buffer starts longer than both datagrams and filled with 0xEE, so a stale length or
  // leftover bytes would fail the comparisons.
  Bytes p(1500, 0xEE);
  const uint8_t* handedIn = p.data();
  ASSERT_TRUE(r.flow.Deliver(Bytes{1, 2, 3}));
  ASSERT_FALSE(r.flow.ReadPacketInto(p));
  EXPECT_EQ(p, (Bytes{1, 2, 3}));
  ASSERT_TRUE(r.flow.Deliver(Bytes(700, 9)));
  ASSERT_FALSE(r.flow.ReadPacketInto(p));
  EXPECT_EQ(p, Bytes(700, 9));
  // The 700 bytes fit in the 1500-byte allocation handed in at first, so its address shows up
  // again.
  EXPECT_EQ(p.data(), handedIn) << "the storage given back carries a later datagram";
  ASSERT_FALSE(r.flow.SetDeadline(base::Now() - 1s));
  EXPECT_TRUE(base::Is(r.flow.ReadPacketInto(p), base::ErrDeadlineExceeded));
  r.flow.Close();
  // The past deadline is still set, yet a closed flow reports ErrClosed first.
  EXPECT_TRUE(base::Is(r.flow.ReadPacketInto(p), base::ErrClosed));
}

TEST(DatagramFlow, WritePacketsSendsTheRunInOrder) {
  Rig r;
  std::vector<Bytes> sent;
  // Sizes run 1, 12, 23 up to 760 and each datagram is filled with its own index, so a lost,
  // merged or swapped one shows in length and content.
  for (uint8_t i = 0; i < 70; i++) sent.push_back(Bytes(size_t(i) * 11 + 1, i));
  // The spans only view the vectors in sent, which must stay alive and unchanged until the last
  // WritePackets.
  std::vector<std::span<const uint8_t>> parts(sent.begin(), sent.end());
  ASSERT_FALSE(r.flow.WritePackets(parts));
  (void)r.peer.SetReadDeadline(base::Now() + 2s);
  for (const Bytes& want : sent) {
    Bytes buf(2048);
    auto n = r.peer.Recv(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    buf.resize(*n);
    EXPECT_EQ(buf, want);
  }
  r.flow.Close();
  EXPECT_TRUE(base::Is(r.flow.WritePackets(parts), base::ErrClosed));
}

// On a socket of its own: what was queued is read first, then the socket; writes leave from
// it; Close ends a read blocked on it; a closed flow takes no socket.
TEST(DatagramFlow, MovesOntoASocketOfItsOwn) {
  // This test alone passes true here, and it alone puts a second socket on the same local address.
  base::Socket shared = std::move(*base::ListenUDP("127.0.0.1:0", true));
  base::Socket peer = std::move(*base::ListenUDP("127.0.0.1:0"));
  const auto local = *base::SockAddr::ParseIPPort(shared.LocalAddr());
  const auto peerAddr = *base::SockAddr::ParseIPPort(peer.LocalAddr());
  DatagramFlow flow(shared, peerAddr, 8);
  ASSERT_TRUE(flow.Deliver(Bytes{1}));
  auto own = base::ConnectUDPShared(local, peerAddr);
  ASSERT_TRUE(own.ok()) << own.error().text();
  EXPECT_EQ(own->LocalAddr(), shared.LocalAddr());
  ASSERT_TRUE(flow.UseSocket(std::move(*own)));
  EXPECT_TRUE(flow.HasSocket());
  EXPECT_FALSE(flow.UseSocket(*base::ConnectUDPShared(local, peerAddr))) << "one socket only";
  // Nobody calls Deliver for this datagram: the flow can only get it by reading its own socket,
  // which is connected to the peer.
  ASSERT_FALSE(peer.SendTo(Bytes{2, 2}, local));
  ASSERT_FALSE(flow.SetDeadline(base::Now() + 2s));
  Bytes p;
  ASSERT_FALSE(flow.ReadPacketInto(p));
  EXPECT_EQ(p, Bytes{1}) << "the queued datagram first";
  ASSERT_FALSE(flow.ReadPacketInto(p));
  EXPECT_EQ(p, (Bytes{2, 2}));
  std::array<uint8_t, 16> buf{};
  base::SockAddr from;
  (void)peer.SetReadDeadline(base::Now() + 2s);
  std::vector<Bytes> run(3, Bytes(100, 5));
  std::vector<std::span<const uint8_t>> parts(run.begin(), run.end());
  ASSERT_FALSE(flow.WritePackets(parts));
  for (int i = 0; i < 3; i++) {
    // The 100-byte datagrams are cut to the 16-byte buffer, which does not matter as only their
    // source address is checked.
    auto n = peer.RecvFrom(buf, &from);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(from.String(), shared.LocalAddr());
  }
  // Without clearing it, the two-second deadline could end the read below before Close does.
  ASSERT_FALSE(flow.SetDeadline({}));
  auto reader = std::async(std::launch::async, [&] {
    Bytes q;
    return flow.ReadPacketInto(q);
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(flow.Close());
  EXPECT_TRUE(base::Is(reader.get(), base::ErrClosed));
  DatagramFlow closed(shared, peerAddr, 8);
  closed.Close();
  EXPECT_FALSE(closed.UseSocket(*base::ConnectUDPShared(local, peerAddr)));
}

}  // namespace
}  // namespace halvik::transport
