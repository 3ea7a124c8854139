// The shared UDP socket: sources become flows only with a valid first handshake message, their
// later datagrams reach the flow, and a closed flow is forgotten.
#include "server/udp_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/rand.h"
#include "support/fixed_keys.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
constexpr auto keys = testing::fixedKeys;

// Flows the listener made, kept by their source's address.
struct flowsBySource {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<transport::Conn>> byAddr;

  // The listener's callback: keeps each new flow.
  udpListener::onFlow keeper() {
    return [this](std::shared_ptr<transport::Conn> c, crypto::ServerHandshake,
                  std::vector<uint8_t>) -> udpListener::screen {
      std::lock_guard lk(mu);
      byAddr[c->RemoteAddr()] = c;
      return {};
    };
  }
  // The flow of the source at addr, or none yet.
  std::shared_ptr<transport::Conn> of(const std::string& addr) {
    std::lock_guard lk(mu);
    auto it = byAddr.find(addr);
    return it == byAddr.end() ? nullptr : it->second;
  }
};

TEST(UDPListener, FlowsStartOnlyWithAHandshake) {
  const auto server = keys(1), client = keys(2);
  base::Queue<std::shared_ptr<transport::Conn>> flows(8);
  auto l = udpListener::Listen("127.0.0.1:0", server,
                               [&](std::shared_ptr<transport::Conn> c, crypto::ServerHandshake hs,
                                   std::vector<uint8_t>) -> udpListener::screen {
                                 EXPECT_EQ(hs.ClientStatic(), client.Public);
                                 flows.TryPush(c);
                                 return {};
                               });
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto sock = base::DialUDP(base::Context::Background(), (*l)->Addr());
  ASSERT_TRUE(sock.ok());

  // Junk, and a first message for another server key, make no flow.
  std::vector<uint8_t> junk(200);
  base::SecureRandom(junk);
  sock->Send(junk);
  auto wrongKey = crypto::NewClientHandshake(client.Private, client.Public, keys(3).Public, std::vector<uint8_t>{1});
  ASSERT_TRUE(wrongKey.ok());
  sock->Send(wrongKey->Message);
  EXPECT_FALSE(flows.PopUntil(base::Now() + 100ms).has_value());
  EXPECT_EQ((*l)->flows(), 0u);

  auto first = crypto::NewClientHandshake(client.Private, client.Public, server.Public, std::vector<uint8_t>{1});
  ASSERT_TRUE(first.ok());
  sock->Send(first->Message);
  auto flow = flows.PopUntil(base::Now() + 2s);
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ((*flow)->kind(), transport::Kind::Datagram);
  EXPECT_EQ((*flow)->RemoteAddr(), sock->LocalAddr());
  EXPECT_EQ((*l)->flows(), 1u);

  // Later datagrams of the source go to the flow, whatever they hold; replies reach the source.
  const std::vector<uint8_t> later{9, 8, 7};
  sock->Send(later);
  (*flow)->SetDeadline(base::Now() + 2s);
  auto got = (*flow)->ReadPacket();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, later);
  ASSERT_FALSE((*flow)->WritePacket(std::vector<uint8_t>{5, 5}));
  std::vector<uint8_t> buf(16);
  sock->SetReadDeadline(base::Now() + 2s);
  auto n = sock->Recv(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), (std::vector<uint8_t>{5, 5}));

  (*flow)->Close();
  EXPECT_EQ((*l)->flows(), 0u);
  EXPECT_FALSE((*flow)->ReadPacket().ok());
  (*l)->Close();
}

// Sources whose datagrams arrive interleaved, read from the socket in batches: each flow gets
// its own and no other source's, including those that followed the first message in the same
// batch; each flow moves onto a socket of its own on the way, which only its source reaches.
TEST(UDPListener, InterleavedSourcesEachReachTheirFlow) {
  const auto server = keys(1);
  flowsBySource flows;
  auto l = udpListener::Listen("127.0.0.1:0", server, flows.keeper());
  ASSERT_TRUE(l.ok()) << l.error().text();
  constexpr int kSources = 3, kEach = 40;
  std::vector<base::Socket> socks;
  for (int i = 0; i < kSources; i++) {
    auto s = base::DialUDP(base::Context::Background(), (*l)->Addr());
    ASSERT_TRUE(s.ok());
    auto first = crypto::NewClientHandshake(keys(uint8_t(10 + i)).Private, keys(uint8_t(10 + i)).Public,
                                            server.Public, std::vector<uint8_t>{1});
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(s->Send(first->Message));
    socks.push_back(std::move(*s));
  }
  // No pause after the first messages: the first of the rest may share their batch.
  for (int k = 0; k < kEach; k++)
    for (int i = 0; i < kSources; i++)
      ASSERT_FALSE(socks[i].Send(std::vector<uint8_t>{uint8_t(i), uint8_t(k)}));
  for (int i = 0; i < kSources; i++) {
    SCOPED_TRACE(i);
    std::shared_ptr<transport::Conn> flow;
    for (int t = 0; t < 200 && !flow; t++) {
      flow = flows.of(socks[i].LocalAddr());
      if (!flow) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(flow);
    flow->SetDeadline(base::Now() + 2s);
    std::vector<int> seen;  // the move may reorder a few
    for (int k = 0; k < kEach; k++) {
      auto got = flow->ReadPacket();
      ASSERT_TRUE(got.ok()) << k << ": " << got.error().text();
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ((*got)[0], uint8_t(i)) << "another source's datagram";
      seen.push_back((*got)[1]);
    }
    std::sort(seen.begin(), seen.end());
    for (int k = 0; k < kEach; k++) EXPECT_EQ(seen[k], k);
    // Later datagrams, and replies, take the flow's own socket.
    ASSERT_FALSE(socks[i].Send(std::vector<uint8_t>{uint8_t(i), 99}));
    auto late = flow->ReadPacket();
    ASSERT_TRUE(late.ok()) << late.error().text();
    EXPECT_EQ(*late, (std::vector<uint8_t>{uint8_t(i), 99}));
    ASSERT_FALSE(flow->WritePacket(std::vector<uint8_t>{7, uint8_t(i)}));
    std::vector<uint8_t> buf(16);
    socks[i].SetReadDeadline(base::Now() + 2s);
    auto n = socks[i].Recv(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(*n)), (std::vector<uint8_t>{7, uint8_t(i)}));
  }
  EXPECT_EQ((*l)->flows(), size_t(kSources));
  EXPECT_EQ((*l)->ownSockets(), size_t(kSources));
  // A stranger's datagrams go to none of the flows' sockets.
  auto stranger = base::DialUDP(base::Context::Background(), (*l)->Addr());
  ASSERT_TRUE(stranger.ok());
  for (int k = 0; k < 50; k++) ASSERT_FALSE(stranger->Send(std::vector<uint8_t>{0xEE, uint8_t(k)}));
  for (int i = 0; i < kSources; i++) {
    std::shared_ptr<transport::Conn> flow = flows.of(socks[i].LocalAddr());
    ASSERT_TRUE(flow);
    flow->SetDeadline(base::Now() + 100ms);
    auto got = flow->ReadPacket();
    EXPECT_TRUE(!got.ok() && base::Is(got.error(), base::ErrDeadlineExceeded)) << i;
    flow->Close();
  }
  EXPECT_EQ((*l)->ownSockets(), 0u);
  EXPECT_EQ((*l)->flows(), 0u);
  (*l)->Close();
}

// On every address: each client, on a socket connected to the address it sent to, is answered
// from that address, before the flow moves onto a socket of its own and after; a stranger's
// datagram to the second address still comes to the listener.
TEST(UDPListener, OnEveryAddressRepliesLeaveFromTheAddressEachClientReached) {
  const auto server = keys(1);
  base::Queue<std::shared_ptr<transport::Conn>> flows(8);
  auto l = udpListener::Listen("0.0.0.0:0", server,
                               [&](std::shared_ptr<transport::Conn> c, crypto::ServerHandshake,
                                   std::vector<uint8_t>) -> udpListener::screen {
                                 flows.TryPush(c);
                                 return nullptr;
                               });
  ASSERT_TRUE(l.ok()) << l.error().text();
  const std::string port = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
  size_t own = 0;
  for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto sock = base::DialUDP(base::Context::Background(), std::string(host) + ":" + port);
    ASSERT_TRUE(sock.ok()) << sock.error().text();
    auto first = crypto::NewClientHandshake(keys(2).Private, keys(2).Public, server.Public, std::vector<uint8_t>{1});
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(sock->Send(first->Message));
    auto flow = flows.PopUntil(base::Now() + 2s);
    ASSERT_TRUE(flow.has_value());
    std::vector<uint8_t> buf(16);
    auto replyArrives = [&](uint8_t tag) {
      if ((*flow)->WritePacket(std::vector<uint8_t>{tag})) return false;
      sock->SetReadDeadline(base::Now() + 2s);
      auto n = sock->Recv(buf);
      return n.ok() && *n == 1 && buf[0] == tag;
    };
    EXPECT_TRUE(replyArrives(1)) << "on the shared socket";
    ASSERT_FALSE(sock->Send(std::vector<uint8_t>{2}));
    (*flow)->SetDeadline(base::Now() + 2s);
    ASSERT_TRUE((*flow)->ReadPacket().ok());
    for (int i = 0; i < 200 && (*l)->ownSockets() == own; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ((*l)->ownSockets(), ++own);
    EXPECT_TRUE(replyArrives(3)) << "on the flow's own socket";
    ASSERT_FALSE(sock->Send(std::vector<uint8_t>{4}));
    auto later = (*flow)->ReadPacket();
    ASSERT_TRUE(later.ok()) << later.error().text();
    EXPECT_EQ(*later, std::vector<uint8_t>{4});
  }
  auto stranger = base::DialUDP(base::Context::Background(), "127.0.0.2:" + port);
  ASSERT_TRUE(stranger.ok());
  auto first = crypto::NewClientHandshake(keys(5).Private, keys(5).Public, server.Public, std::vector<uint8_t>{1});
  ASSERT_FALSE(stranger->Send(first->Message));
  EXPECT_TRUE(flows.PopUntil(base::Now() + 2s).has_value()) << "a new source reaches the listener";
  (*l)->Close();
}

// On every address, sources keep sending while their flows move onto sockets of their own, each
// of which takes every datagram to its address until it is connected: what it took of other
// sources goes back to the listener and on to their flows. Every flow gets every datagram of
// its source and none of another's.
TEST(UDPListener, OnEveryAddressWhatAMovingSocketTakesReachesItsFlow) {
  const auto server = keys(1);
  flowsBySource flows;
  auto l = udpListener::Listen("0.0.0.0:0", server, flows.keeper());
  ASSERT_TRUE(l.ok()) << l.error().text();
  const std::string port = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
  constexpr int kSources = 6, kEach = 300;
  std::vector<base::Socket> socks;
  for (int i = 0; i < kSources; i++) {
    auto s = base::DialUDP(base::Context::Background(), "127.0.0.1:" + port);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto first = crypto::NewClientHandshake(keys(uint8_t(10 + i)).Private, keys(uint8_t(10 + i)).Public,
                                            server.Public, std::vector<uint8_t>{1});
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(s->Send(first->Message));
    socks.push_back(std::move(*s));
  }
  std::vector<std::shared_ptr<transport::Conn>> mine(kSources);
  for (int t = 0; t < 200; t++) {
    for (int i = 0; i < kSources; i++)
      if (!mine[i]) mine[i] = flows.of(socks[i].LocalAddr());
    if (std::all_of(mine.begin(), mine.end(), [](const auto& f) { return f != nullptr; })) break;
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < kSources; i++) ASSERT_TRUE(mine[i]) << "no flow for source " << i;

  std::array<std::atomic<int>, kSources> own{}, others{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSources; i++) {
    threads.emplace_back([&, i] {
      mine[i]->SetDeadline(base::Now() + 5s);
      while (own[i] < kEach) {
        auto got = mine[i]->ReadPacket();
        if (!got) return;
        if (got->size() == 3 && (*got)[0] == uint8_t(i))
          own[i]++;
        else
          others[i]++;
      }
    });
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; k++) {
        (void)socks[i].Send(std::vector<uint8_t>{uint8_t(i), uint8_t(k >> 8), uint8_t(k)});
        if (k % 8 == 7) std::this_thread::sleep_for(100us);  // spread over the moves
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSources; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(own[i].load(), kEach) << "datagrams of its source lost";
    EXPECT_EQ(others[i].load(), 0) << "another source's datagrams";
  }
  EXPECT_EQ((*l)->ownSockets(), size_t(kSources));
  for (auto& f : mine) f->Close();
  (*l)->Close();
}

// A flow under a screen: what the screen refuses never reaches the flow, nor does the flow get
// a socket of its own; the first datagram let through, and the rest of its batch, reach it, and
// the screen is asked no more.
TEST(UDPListener, ScreenedFlowGetsOnlyWhatPassesAndThenEverything) {
  const auto server = keys(1), client = keys(2);
  base::Queue<std::shared_ptr<transport::Conn>> flows(8);
  std::atomic<int> asked{0};
  auto l = udpListener::Listen("127.0.0.1:0", server,
                               [&](std::shared_ptr<transport::Conn> c, crypto::ServerHandshake,
                                   std::vector<uint8_t>) -> udpListener::screen {
                                 flows.TryPush(c);
                                 return [&](std::span<const uint8_t> d) {
                                   asked++;
                                   return !d.empty() && d[0] == 0xAA;
                                 };
                               });
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto sock = base::DialUDP(base::Context::Background(), (*l)->Addr());
  ASSERT_TRUE(sock.ok());
  auto first = crypto::NewClientHandshake(client.Private, client.Public, server.Public, std::vector<uint8_t>{1});
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(sock->Send(first->Message));
  auto flow = flows.PopUntil(base::Now() + 2s);
  ASSERT_TRUE(flow.has_value());
  for (uint8_t k = 0; k < 5; k++) ASSERT_FALSE(sock->Send(std::vector<uint8_t>{0x11, k}));
  (*flow)->SetDeadline(base::Now() + 200ms);
  auto none = (*flow)->ReadPacket();
  EXPECT_TRUE(!none.ok() && base::Is(none.error(), base::ErrDeadlineExceeded)) << "a refused datagram got through";
  EXPECT_EQ(asked.load(), 5);
  EXPECT_EQ((*l)->ownSockets(), 0u);

  ASSERT_FALSE(sock->Send(std::vector<uint8_t>{0xAA, 1}));
  ASSERT_FALSE(sock->Send(std::vector<uint8_t>{0x11, 2}));
  (*flow)->SetDeadline(base::Now() + 2s);
  for (const auto& want : {std::vector<uint8_t>{0xAA, 1}, std::vector<uint8_t>{0x11, 2}}) {
    auto got = (*flow)->ReadPacket();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(asked.load(), 6) << "the screen was asked after it let a datagram through";
  for (int t = 0; t < 200 && (*l)->ownSockets() == 0; t++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*l)->ownSockets(), 1u) << "no socket of its own once the screen let a datagram through";
  (*flow)->Close();
  EXPECT_EQ((*l)->flows(), 0u);
  (*l)->Close();
}

// Datagrams that reach a flow's own socket after its last read are not lost when the flow
// closes: a new first message from the same source, and the later datagrams of that source,
// start a flow again, which gets them in order.
TEST(UDPListener, WhatAClosingFlowsOwnSocketHoldsStartsTheNextFlow) {
  const auto server = keys(1), client = keys(2);
  struct opened {
    std::shared_ptr<transport::Conn> conn;
    std::vector<uint8_t> first;
  };
  base::Queue<opened> flows(8);
  auto l = udpListener::Listen("127.0.0.1:0", server,
                               [&](std::shared_ptr<transport::Conn> c, crypto::ServerHandshake,
                                   std::vector<uint8_t> first) -> udpListener::screen {
                                 flows.TryPush(opened{c, std::move(first)});
                                 return {};
                               });
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto sock = base::DialUDP(base::Context::Background(), (*l)->Addr());
  ASSERT_TRUE(sock.ok());
  auto hello = [&] {
    auto hs = crypto::NewClientHandshake(client.Private, client.Public, server.Public, std::vector<uint8_t>{1});
    EXPECT_TRUE(hs.ok());
    return hs.ok() ? hs->Message : std::vector<uint8_t>{};
  };
  ASSERT_FALSE(sock->Send(hello()));
  auto flow = flows.PopUntil(base::Now() + 2s);
  ASSERT_TRUE(flow.has_value());
  ASSERT_FALSE(sock->Send(std::vector<uint8_t>{1}));  // the flow moves onto a socket of its own
  for (int t = 0; t < 200 && (*l)->ownSockets() == 0; t++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ((*l)->ownSockets(), 1u);
  flow->conn->SetDeadline(base::Now() + 2s);
  auto got = flow->conn->ReadPacket();
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The flow has read its last: a new session's first message and a datagram after it come to
  // its socket, and the flow closes without reading them.
  const std::vector<uint8_t> again = hello();
  const std::vector<uint8_t> after{2, 2};
  ASSERT_FALSE(sock->Send(again));
  ASSERT_FALSE(sock->Send(after));
  std::this_thread::sleep_for(100ms);
  flow->conn->Close();

  auto next = flows.PopUntil(base::Now() + 2s);
  ASSERT_TRUE(next.has_value()) << "the first message on the closed flow's socket was lost";
  EXPECT_EQ(next->first, again);
  EXPECT_EQ(next->conn->RemoteAddr(), sock->LocalAddr());
  next->conn->SetDeadline(base::Now() + 2s);
  auto more = next->conn->ReadPacket();
  ASSERT_TRUE(more.ok()) << more.error().text();
  EXPECT_EQ(*more, after);

  next->conn->Close();
  EXPECT_EQ((*l)->flows(), 0u);
  (*l)->Close();
}

}  // namespace
}  // namespace halvik::server
