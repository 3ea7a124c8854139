// A client session joined to the in-process test server through impairing relays, one relay
// per dial, and transfers whose every byte is checked against a seeded pattern.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../support/poll_until.h"
#include "../../support/session_logs.h"
#include "../session/test_server.h"
#include "impair/relay.h"
#include "silence_gate.h"
#include "session/client_start.h"

namespace halvik::sending {

using namespace std::chrono_literals;

// The byte at offset off of the stream seeded with seed (splitmix64 of the 8-byte word).
inline uint8_t patternByte(uint64_t seed, uint64_t off) {
  uint64_t z = seed * 0x9e3779b97f4a7c15ull + (off >> 3) + 1;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> ((off & 7) * 8));
}

inline void fillPattern(std::span<uint8_t> out, uint64_t seed, uint64_t off) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = patternByte(seed, off + i);
}

// One dial of the rig: over UDP or TCP, through a relay with these settings per direction.
struct route {
  std::string label;
  bool udp = true;
  std::string up;    // impair settings, client to server
  std::string down;  // server to client
  bool gated = false;  // udp only: behind a silenceGate that the test may shut
};

class impairedRig {
 public:
  explicit impairedRig(const std::vector<route>& routes, session::Config cfg = {}) {
    std::array<uint8_t, 32> priv{};
    base::SecureRandom(priv);
    local_ = *crypto::KeyPairFromPrivate(priv);
    std::vector<session::Dial> dials;
    for (const auto& r : routes) {
      auto relay = startRelay(r);
      if (!relay) return;
      std::unique_ptr<silenceGate> gate;
      if (r.gated) {
        gate = std::make_unique<silenceGate>(relay->Addr());
        if (!gate->valid()) {
          setupErr_ = "gate: sockets did not open";
          return;
        }
      }
      if (r.udp) {
        auto d = std::make_shared<transport::UDP>();
        d->Addr = gate ? gate->Addr() : relay->Addr();
        d->Race = 1;  // one flow: every flow through a relay would share its link anyway
        dials.push_back({d, r.label});
      } else {
        auto d = std::make_shared<transport::TCP>();
        d->Addr = relay->Addr();
        dials.push_back({d, r.label});
      }
      relays_.push_back(std::move(relay));
      gates_.push_back(std::move(gate));
    }
    cfg.NoPadding = true;
    cfg = record_.recording(std::move(cfg));
    session::hello h;
    h.window = 8 << 20;
    auto won = session::clientHandshake(base::Context::Background(), *dials[0].dialer,
                                        server.keys.Public, local_, h,
                                        session::Config{.HandshakeTimeout = 5s});
    if (!won.ok()) {
      setupErr_ = won.error().text();
      return;
    }
    client_ =
        session::startClientSession(std::move(*won), 0, dials, local_, server.keys.Public, cfg);
  }

  ~impairedRig() {
    if (client_) {
      client_->Close();
      client_->waitTasks();
    }
    server.stop();
    gates_.clear();
    for (auto& r : relays_) r->Close();
  }

  // Empty when the rig is up; otherwise what failed.
  std::string setupError() const { return client_ ? "" : setupErr_; }
  session::Session& client() { return *client_; }
  impair::Relay& relay(size_t i) { return *relays_.at(i); }
  // The gate of a gated route.
  silenceGate& gate(size_t i) { return *gates_.at(i); }

  // Path events so far: "label up" or "label down: reason".
  std::vector<std::string> pathEvents() { return record_.pathEvents(); }
  std::vector<std::string> logs() { return record_.logLines(); }

  bool waitFor(const std::function<bool()>& cond, base::Duration limit) {
    return halvik::testing::pollUntil(cond, limit, 5ms);
  }

  session::testing::testServer server;

 private:
  std::unique_ptr<impair::Relay> startRelay(const route& r) {
    auto up = impair::ParseSettings(r.up);
    auto down = impair::ParseSettings(r.down);
    if (!up.ok() || !down.ok()) {
      setupErr_ = (up.ok() ? down.error() : up.error()).text();
      return nullptr;
    }
    impair::RelayConfig rc{"127.0.0.1:0", r.udp ? server.udpAddr() : server.tcpAddr(), *up, *down};
    auto relay = r.udp ? impair::StartUDP(rc) : impair::StartTCP(rc);
    if (!relay.ok()) {
      setupErr_ = relay.error().text();
      return nullptr;
    }
    return std::move(*relay);
  }

  crypto::KeyPair local_;
  std::vector<std::unique_ptr<impair::Relay>> relays_;
  std::vector<std::unique_ptr<silenceGate>> gates_;  // none for an ungated route
  std::shared_ptr<session::Session> client_;
  std::string setupErr_;
  session::testing::sessionLogs record_;
};

// What an echo transfer saw: bytes written, bytes read back, the first offset where the echo
// differs from the pattern (-1: none), and why writing or reading stopped early.
struct echoOutcome {
  uint64_t written = 0;
  uint64_t readBack = 0;
  int64_t firstBad = -1;
  std::string writeErr;
  std::string readErr;
  base::Duration took{0};
};

// Writes n pattern bytes to the server's echo service and checks every byte that comes back,
// both directions at once. Over a stream both ways, so it checks the upload and the download.
inline echoOutcome echoPattern(session::Session& s, uint64_t n, uint64_t seed) {
  echoOutcome out;
  auto t0 = base::Now();
  auto st = s.OpenStream("echo");
  if (!st.ok()) {
    out.writeErr = st.error().text();
    return out;
  }
  auto stream = *st;
  std::thread writer([&] {
    std::vector<uint8_t> chunk(256 << 10);
    while (out.written < n) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - out.written));
      fillPattern(std::span(chunk).first(len), seed, out.written);
      auto w = stream->Write(std::span(chunk).first(len));
      out.written += w.n;
      if (w.err) {
        out.writeErr = w.err.text();
        return;
      }
    }
    stream->CloseWrite();
  });
  std::vector<uint8_t> buf(256 << 10);
  for (;;) {
    auto r = stream->Read(buf);
    for (size_t i = 0; i < r.n && out.firstBad < 0; ++i)
      if (buf[i] != patternByte(seed, out.readBack + i))
        out.firstBad = static_cast<int64_t>(out.readBack + i);
    out.readBack += r.n;
    if (r.n == 0 || r.err) {
      if (r.err && !base::Is(r.err, base::ErrEOF)) out.readErr = r.err.text();
      break;
    }
  }
  writer.join();
  out.took = base::Now() - t0;
  return out;
}

}  // namespace halvik::sending
