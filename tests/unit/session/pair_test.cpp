// A client and a server session joined by in-memory connections, on their own tasks and the
// wall clock: streams both ways, closing, and recovery from lost datagrams. (The simulated
// pair in sim/pair_test covers more shapes of path without threads.)
#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "base/event.h"
#include "echo_checks.h"
#include "support/mem_conn.h"
#include "session/session.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::keyPair;
using testing::memConn;

// The i >> 10 term shifts the bytes by one for each 1024-byte block. Without it the values would
// repeat every 256 bytes: byte 1024 would equal byte 0, but here it is 1, so a block delivered at
// the wrong offset shows up in the comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 10));
  return v;
}

struct pair {
  explicit pair(transport::Kind kind, int dropEvery = 0, Config cfg = {.NoPadding = true}) {
    auto keys = keyPair(21);
    client = newSession(keys.first, true, 8 << 20, cfg);
    server = newSession(keys.second, false, 8 << 20, cfg);
    auto [c, s] = memConn::pipe(kind);
    c->dropEvery(dropEvery);
    s->dropEvery(dropEvery);
    // The server's path is added first, so it is in place before the client has one to send on.
    server->addPath(s, keys.second, "mem", true, false);
    client->addPath(c, keys.first, "mem", true, false);
  }
  // Both sessions are closed before either is waited for, so neither wait depends on a session
  // that is still open. A test may have closed the client already, so Close has to bear a second
  // call.
  ~pair() {
    client->Close();
    server->Close();
    client->waitTasks();
    server->waitTasks();
  }
  std::shared_ptr<Session> client, server;
};

// Stops at the first read that yields no bytes, whether from the end of the stream or an error.
// The error is not passed on, so callers must compare the length or content of what they get.
std::vector<uint8_t> readAll(Stream& s) {
  std::vector<uint8_t> out, buf(64 << 10);
  for (;;) {
    auto r = s.Read(buf);
    if (r.n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
}

struct echoCase {
  const char* name;
  transport::Kind kind;
  int dropEvery;
  size_t size;
};

// Googletest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const echoCase& c, std::ostream* os) { *os << c.name; }

class PairEcho : public ::testing::TestWithParam<echoCase> {};

TEST_P(PairEcho, EchoBothWays) {
  const auto& c = GetParam();
  pair pr(c.kind, c.dropEvery);
  auto data = pattern(c.size);
  auto st = pr.client->OpenStream("echo:7");
  ASSERT_TRUE(st.ok());
  // Writing, echoing and reading back overlap on three threads, so the payload need not fit in
  // buffers before someone reads it. CloseWrite lets the echo's readAll finish, and the echo's own
  // CloseWrite then ends the read below.
  std::thread writer([&] {
    auto w = (*st)->Write(data);
    EXPECT_EQ(w.n, data.size());
    (*st)->CloseWrite();
  });
  auto peer = pr.server->Accept();
  if (!peer) {
    // FAIL returns from the test, and destroying a thread that is still joinable would terminate
    // the process, so the writer has to be stopped and joined first.
    pr.client->Close();  // ends the write
    writer.join();
    FAIL() << "the server accepted no stream";
  }
  EXPECT_EQ(peer->Dest(), "echo:7");
  std::thread echo([&] {
    auto got = readAll(*peer);
    EXPECT_EQ(got.size(), data.size());
    peer->Write(got);
    peer->CloseWrite();
  });
  auto back = readAll(**st);
  writer.join();
  echo.join();
  // Compared inside EXPECT_TRUE so that a mismatch reports the length rather than printing the
  // contents.
  EXPECT_TRUE(back == data) << back.size() << " bytes back";
  // Both directions finish once the last acknowledgements arrive.
  auto until = base::Now() + 3s;
  // Running out of time is no failure at this point; the loop just stops waiting and the check
  // after it judges the state reached.
  while ((pr.client->NumStreams() > 0 || pr.server->NumStreams() > 0) && base::Now() < until)
    std::this_thread::sleep_for(2ms);
  testing::expectEchoFinished(*pr.client, *pr.server, c.size, c.dropEvery != 0);
}

INSTANTIATE_TEST_SUITE_P(Conns, PairEcho,
                         ::testing::Values(echoCase{"stream", transport::Kind::Stream, 0, 5 << 19},
                                           echoCase{"datagram_losing_every_7th_packet",
                                                    transport::Kind::Datagram, 7, 1 << 19}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pair, CloseTellsThePeer) {
  pair pr(transport::Kind::Datagram);
  auto st = *pr.client->OpenStream("x:1");
  // Waiting for the stream to arrive proves that the server has heard from the client before the
  // close is sent.
  ASSERT_NE(pr.server->Accept(), nullptr);
  pr.client->Close();
  ASSERT_TRUE(pr.server->Done().WaitUntil(base::Now() + 2s));
  EXPECT_EQ(pr.server->Err().text(), "closed by peer: bye");
  // On a closed session Accept returns null instead of waiting for another stream.
  EXPECT_EQ(pr.server->Accept(), nullptr);
}

TEST(Pair, ResetReachesThePeer) {
  pair pr(transport::Kind::Stream);
  auto st = *pr.client->OpenStream("x:1");
  st->Write(std::vector<uint8_t>(10, 1));
  auto peer = pr.server->Accept();
  ASSERT_NE(peer, nullptr);
  st->Reset(9);
  std::vector<uint8_t> buf(100);
  auto until = base::Now() + 2s;
  // The ten bytes may be delivered before the reset, so reads without an error are repeated until
  // one reports it.
  base::Error err;
  while (!err && base::Now() < until) err = peer->Read(buf).err;
  EXPECT_EQ(err.text(), "stream reset by peer (code 9)");
}

TEST(Pair, FirstPacketOnTheWireOpensTheStream) {
  struct Case {
    bool noPadding;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      auto keys = keyPair(23);
      auto s = newSession(keys.first, true, 1 << 20, Config{.NoPadding = c.noPadding});
      // No session is attached to the far end. The test plays the peer by opening the written
      // packets with the other half of the keys, so no acknowledgement ever comes back.
      auto [mine, theirs] = memConn::pipe(transport::Kind::Datagram);
      s->addPath(mine, keys.first, "udp", false, false);
      auto a = *s->OpenStream("example.com:443");
      auto b = *s->OpenStream("udp:9.9.9.9:53");
      a->Write(std::vector<uint8_t>{'G', 'E', 'T'});
      std::vector<wire::Frame> opens, data;
      size_t padded = 0;
      auto until = base::Now() + 2s;
      while ((opens.size() < 2 || data.empty()) && base::Now() < until) {
        auto w = mine->written();
        // Each round parses the whole record of written packets again, so the lists must start
        // empty or frames from earlier rounds would be counted twice. The padding sum does carry
        // over between rounds, which is harmless for a check against zero.
        opens.clear();
        data.clear();
        for (auto& pkt : w) {
          auto opened = keys.second.Open(pkt);
          ASSERT_TRUE(opened.ok());
          std::vector<wire::Frame> frames;
          ASSERT_FALSE(wire::Parse(opened->Payload, frames));
          size_t used = 0;
          for (auto& f : frames) {
            std::vector<uint8_t> enc;
            // Encoding each parsed frame again into a fresh buffer gives the bytes that real
            // frames take up; what remains of the payload is padding.
            used += wire::Append(enc, f).size();
            if (f.Type == wire::Type::Open) opens.push_back(f);
            if (f.Type == wire::Type::Stream) data.push_back(f);
          }
          padded += opened->Payload.size() - used;
        }
        std::this_thread::sleep_for(2ms);
      }
      // Exactly two, so an OPEN that had been sent twice would fail here. The ids the client hands
      // out go up in steps of two: 0, then 2.
      ASSERT_EQ(opens.size(), 2u);
      EXPECT_EQ(opens[0].StreamID, 0u);
      EXPECT_EQ(opens[0].Priority, 0);
      EXPECT_EQ(opens[0].Dest, "example.com:443");
      EXPECT_EQ(opens[1].StreamID, 2u);
      EXPECT_EQ(opens[1].Dest, "udp:9.9.9.9:53");
      ASSERT_FALSE(data.empty());
      EXPECT_EQ(data[0].StreamID, 0u);
      EXPECT_EQ(data[0].Offset, 0u);
      if (c.noPadding) EXPECT_EQ(padded, 0u);
      s->Close();
      s->waitTasks();
    }();
  }
}

// A datagram connection with nothing at hand between reads, like a socket between receives,
// whose reads wait for the gate first. One that tells calls the reader's hook before a read
// finds its queue empty.
class queuedConn : public memConn {
 public:
  explicit queuedConn(bool tells) : memConn(transport::Kind::Datagram, 1350), tells_(tells) {}
  // Reports nothing even while packets are queued, so a session that relies on this answer sees an
  // empty connection after every read.
  bool Buffered() const override { return false; }
  bool OnReadWait(std::function<void()> f) override {
    if (!tells_) return false;
    wait_ = std::move(f);
    return true;
  }
  base::Result<transport::Bytes> ReadPacket() override {
    gate.Wait();
    // Asks the base class, since the override always says no. The hook therefore runs only when
    // the queue is really empty: after the sixth packet of a run, not between the packets.
    if (!memConn::Buffered() && wait_) wait_();
    return memConn::ReadPacket();
  }
  base::Event gate;

 private:
  const bool tells_;
  std::function<void()> wait_;  // the reader's
};

// Eliciting packets that arrive together are acknowledged once the connection has none
// queued: a reader told before its read waits makes one ACK for the whole run; one that goes
// by what is at hand sends an ACK each time one falls due (every second packet).
TEST(Pair, PacketsQueuedTogetherShareOneAcknowledgement) {
  struct Case {
    const char* name;
    bool tells;
    size_t fewest, most;
  } cases[] = {
      {"told before a read waits", true, 1, 1},
      {"going by what is at hand", false, 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      auto keys = keyPair(24);
      auto s = newSession(keys.first, true, 1 << 20, Config{.NoPadding = true});
      auto conn = std::make_shared<queuedConn>(c.tells);
      s->addPath(conn, keys.first, "udp", true, false);
      // The new path's first packet goes out before the run arrives.
      auto until = base::Now() + 2s;
      while (conn->written().empty() && base::Now() < until) std::this_thread::sleep_for(1ms);
      // Packets up to this index were written while the gate still held back all reads, so they
      // cannot acknowledge the run and the search for ACKs skips them.
      const size_t before = conn->written().size();
      ASSERT_GT(before, 0u);
      constexpr uint64_t kRun = 6;
      // Pings are used because they elicit an ACK without needing a stream. All six are queued
      // before the gate opens, so the reader finds them together.
      for (uint64_t pn = 0; pn < kRun; ++pn) {
        std::vector<uint8_t> payload, out;
        wire::Append(payload, wire::Frame{.Type = wire::Type::Ping});
        keys.second.Seal(out, pn, payload);
        conn->inject(out);
      }
      conn->gate.Set();
      auto acks = [&] {
        std::vector<wire::Frame> found;
        auto w = conn->written();
        for (size_t i = before; i < w.size(); ++i) {
          auto opened = keys.second.Open(w[i]);
          EXPECT_TRUE(opened.ok());
          if (!opened.ok()) continue;
          std::vector<wire::Frame> frames;
          EXPECT_FALSE(wire::Parse(opened->Payload, frames));
          for (auto& f : frames)
            if (f.Type == wire::Type::Ack) found.push_back(f);
        }
        return found;
      };
      // The newest ACK lists its highest range first, so the run is covered once that range ends
      // at packet 5. The checks at the end also want it to start at 0, which makes it one range
      // without gaps.
      auto coversRun = [&] {
        auto a = acks();
        return !a.empty() && a.back().Ranges.front().Hi == kRun - 1;
      };
      until = base::Now() + 2s;
      while (!coversRun() && base::Now() < until) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(30ms);  // any later ACK of the run shows up meanwhile
      auto a = acks();
      ASSERT_FALSE(a.empty());
      EXPECT_GE(a.size(), c.fewest);
      EXPECT_LE(a.size(), c.most);
      EXPECT_EQ(a.back().Ranges.front().Hi, kRun - 1);
      EXPECT_EQ(a.back().Ranges.front().Lo, 0u);
      s->Close();
      s->waitTasks();
    }();
  }
}

TEST(Pair, IdleTimeoutWhenThePeerGoesQuiet) {
  auto keys = keyPair(22);
  // Taken before the session exists, so the time measured at the end cannot come out shorter than
  // the session's own idle period.
  auto t0 = base::Now();
  auto s = newSession(keys.first, true, 1 << 20, Config{.IdleTimeout = 80ms});
  auto [mine, theirs] = memConn::pipe(transport::Kind::Datagram);  // nobody answers
  s->addPath(mine, keys.first, "udp", true, false);
  ASSERT_TRUE(s->Done().WaitUntil(t0 + 2s));
  EXPECT_EQ(s->Err().text(), "idle timeout");
  EXPECT_GE(base::Now() - t0, 80ms);
  EXPECT_FALSE(mine->written().empty());  // the new path's probe went out
  // No Close is needed before this wait, because the time-out has already ended the session.
  s->waitTasks();
}

}  // namespace
}  // namespace halvik::session
