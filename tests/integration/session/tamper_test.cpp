// One packet with one bit flipped on its way between a client and the server, over UDP and
// TCP in either direction: a datagram path drops it and stays; a stream path cannot skip a
// packet, so the path goes and its keeper joins again, and the transfer carries on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_server.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::clientRig;
using testing::testServer;
using testing::waitFor;

// Once armed, flips one bit of the next packet in one direction; counts that direction's packets.
struct tamperer {
  explicit tamperer(bool toClient) : toClient(toClient) {}
  void pass(std::vector<uint8_t>& p) {
    passed++;
    if (!p.empty() && armed.exchange(false)) {
      p[p.size() / 2] ^= 0x10;
      tampered++;
    }
  }
  const bool toClient;  // packets the client reads; otherwise those it writes
  std::atomic<bool> armed{false};
  std::atomic<int> tampered{0};
  std::atomic<uint64_t> passed{0};
};

class tamperConn : public transport::Conn {
 public:
  tamperConn(std::unique_ptr<transport::Conn> inner, std::shared_ptr<tamperer> t)
      : inner_(std::move(inner)), t_(std::move(t)) {}
  base::Error Close() override { return inner_->Close(); }
  transport::Kind kind() const override { return inner_->kind(); }
  int MaxPacketSize() const override { return inner_->MaxPacketSize(); }
  base::Result<transport::Bytes> ReadPacket() override {
    auto r = inner_->ReadPacket();
    if (r.ok() && t_->toClient) t_->pass(*r);
    return r;
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return inner_->SetDeadline(t); }
  base::Error WritePacket(std::span<const uint8_t> p) override {
    if (t_->toClient) return inner_->WritePacket(p);
    std::vector<uint8_t> copy(p.begin(), p.end());
    t_->pass(copy);
    return inner_->WritePacket(copy);
  }

 private:
  std::unique_ptr<transport::Conn> inner_;
  std::shared_ptr<tamperer> t_;
};

class tamperDialer : public transport::Dialer {
 public:
  tamperDialer(std::shared_ptr<const transport::Dialer> inner, std::shared_ptr<tamperer> t)
      : inner_(std::move(inner)), t_(std::move(t)) {}
  base::Result<std::unique_ptr<transport::Conn>> Dial(const base::Context& ctx) const override {
    auto c = inner_->Dial(ctx);
    if (!c.ok()) return c.error();
    return std::unique_ptr<transport::Conn>(new tamperConn(std::move(*c), t_));
  }

 private:
  std::shared_ptr<const transport::Dialer> inner_;
  std::shared_ptr<tamperer> t_;
};

// (packets accepted by the receiving session, packets passed through the tamperer) once both
// have stopped changing for 100 ms; none if they keep changing for 3 s.
std::optional<std::pair<uint64_t, uint64_t>> settled(Session& receiver, const tamperer& t) {
  auto read = [&] { return std::make_pair(receiver.Stats().PacketsRecv, t.passed.load()); };
  auto until = base::Now() + 3s;
  auto last = read();
  while (base::Now() < until) {
    std::this_thread::sleep_for(100ms);
    auto now = read();
    if (now == last) return now;
    last = now;
  }
  return std::nullopt;
}

// The reasons of the path removals that the server's sessions reported.
struct downs {
  Config config() {
    Config cfg;
    cfg.OnPath = [this](const std::string&, bool up, const base::Error& err) {
      std::lock_guard lk(mu);
      if (!up) reasons.push_back(err.text());
    };
    return cfg;
  }
  std::vector<std::string> list() {
    std::lock_guard lk(mu);
    return reasons;
  }
  std::mutex mu;
  std::vector<std::string> reasons;
};

// The reasons of the client's path removals.
std::vector<std::string> downsOf(clientRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.pathEvents())
    if (auto at = e.text.find(" down: "); at != std::string::npos)
      out.push_back(e.text.substr(at + 7));
  return out;
}

TEST(Tamper, OneFlippedBit) {
  struct Case {
    const char* label;
    bool udp;
    bool toClient;
  } cases[] = {
      {"udp", true, true}, {"udp", true, false}, {"tcp", false, true}, {"tcp", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.toClient ? " to the client" : " to the server"));
    [&] {
      downs serverDowns;
      testServer srv(serverDowns.config());
      auto t = std::make_shared<tamperer>(c.toClient);
      auto dialer = std::make_shared<tamperDialer>(c.udp ? srv.udpDialer() : srv.tcpDialer(), t);
      clientRig rig(srv, {{dialer, c.label}});
      ASSERT_TRUE(rig.s) << rig.setupErr;
      ASSERT_TRUE(waitFor([&] { return srv.only() && srv.only()->NumPaths() == 1; }, 3s));
      auto server = srv.only();
      Session& receiver = c.toClient ? *rig.s : *server;
      auto before = settled(receiver, *t);
      ASSERT_TRUE(before);

      t->armed = true;
      EXPECT_TRUE(testing::echoes(*rig.s, 50'000, 5s));
      EXPECT_EQ(t->tampered.load(), 1);

      if (c.udp) {
        auto after = settled(receiver, *t);
        ASSERT_TRUE(after);
        // Every packet but the tampered one was accepted.
        EXPECT_EQ(after->first - before->first + 1, after->second - before->second);
        EXPECT_EQ(serverDowns.list(), std::vector<std::string>{});
        EXPECT_EQ(downsOf(rig), std::vector<std::string>{});
        EXPECT_EQ(rig.s->Stats().Resumes, 0u);
      } else {
        auto receiverDowns = c.toClient ? downsOf(rig) : serverDowns.list();
        EXPECT_EQ(receiverDowns, std::vector<std::string>{"packet authentication failed"});
        // The other side loses the connection (end of stream, or a reset), the keeper joins again,
        // and its path may carry data before its event is recorded.
        EXPECT_TRUE(waitFor(
            [&] { return rig.count("tcp up") == 2 && serverDowns.list().size() == 1; }, 1s));
        EXPECT_EQ(downsOf(rig).size(), 1u);
        EXPECT_EQ(rig.s->Stats().Resumes, 1u);
      }
      EXPECT_EQ(rig.s->NumPaths(), 1);
      EXPECT_FALSE(rig.s->Done().IsSet()) << rig.s->Err().text();
      EXPECT_FALSE(server->Done().IsSet()) << server->Err().text();
    }();
  }
}

}  // namespace
}  // namespace halvik::session
