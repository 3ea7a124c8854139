// The server role over real loopback sockets, for the session's integration tests: a TCP
// listener, a UDP socket demultiplexed by peer address, the handshake answers for new sessions
// and joins, and an echo service on every accepted stream; and a client session of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../../support/poll_until.h"
#include "base/event.h"
#include "base/queue.h"
#include "base/rand.h"
#include "base/socket.h"
#include "crypto/handshake.h"
#include "session/client_start.h"
#include "session/handshake.h"
#include "session/hello.h"
#include "session/session.h"
#include "transport/datagram_flow.h"
#include "transport/transport.h"

namespace halvik::session::testing {

class testServer {
 public:
  // Serves one accepted stream; false leaves it to the echo service.
  using streamHandler = std::function<bool(const std::shared_ptr<Stream>& st)>;

  // cfg tunes the server's sessions (without padding in any case); handler, when given, sees
  // every accepted stream first.
  explicit testServer(Config cfg = {}, streamHandler handler = {})
      : cfg_(std::move(cfg)), handler_(std::move(handler)) {
    cfg_.NoPadding = true;
    std::array<uint8_t, 32> priv{};
    base::SecureRandom(priv);
    keys = *crypto::KeyPairFromPrivate(priv);
    tcp = std::move(*base::ListenTCP("127.0.0.1:0"));
    udp = std::move(*base::ListenUDP("127.0.0.1:0"));
    spawn([this] { acceptTCP(); });
    spawn([this] { readUDP(); });
  }
  ~testServer() { stop(); }

  // graceful: every session says "bye"; otherwise the server just vanishes.
  void stop(bool graceful = true) {
    if (stopped.exchange(true)) return;
    tcp.Close();
    udp.Close();
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(mu);
      for (auto& [id, e] : sessions) all.push_back(e.s);
      all.insert(all.end(), forgotten.begin(), forgotten.end());
      for (auto& [a, p] : peers) p->Close();
    }
    for (auto& s : all) graceful ? (void)s->Close() : s->closeWithError(base::New("server stopped"));
    for (auto& s : all) s->waitTasks();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }

  std::string tcpAddr() const { return tcp.Addr(); }
  std::string udpAddr() const { return udp.LocalAddr(); }
  std::shared_ptr<const transport::Dialer> tcpDialer() const {
    auto d = std::make_shared<transport::TCP>();
    d->Addr = tcpAddr();
    return d;
  }
  std::shared_ptr<const transport::Dialer> udpDialer(int race = 0) const {
    auto d = std::make_shared<transport::UDP>();
    d->Addr = udpAddr();
    d->Race = race;
    return d;
  }

  std::shared_ptr<Session> only() {
    std::lock_guard lk(mu);
    return sessions.size() == 1 ? sessions.begin()->second.s : nullptr;
  }
  // Forgets every session, so that joins to them are refused.
  void forget() {
    std::lock_guard lk(mu);
    for (auto& [id, e] : sessions) forgotten.push_back(e.s);
    sessions.clear();
  }
  size_t joinsAnswered() const { return joins.load(); }

  crypto::KeyPair keys;

 private:
  struct entry {
    std::shared_ptr<Session> s;
    crypto::Keys keys;
  };

  void acceptTCP() {
    for (;;) {
      auto c = tcp.Accept();
      if (!c) return;
      std::shared_ptr<transport::Conn> conn = transport::NewTCPConn(std::move(*c));
      spawn([this, conn] { handshake(conn); });
    }
  }

  void readUDP() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      base::SockAddr from;
      auto n = udp.RecvFrom(buf, &from);
      if (!n) return;
      std::shared_ptr<transport::DatagramFlow> peer;
      bool fresh = false;
      {
        std::lock_guard lk(mu);
        auto& slot = peers[from.String()];
        if (!slot) {
          slot = std::make_shared<transport::DatagramFlow>(udp, from, 1024);
          fresh = true;
        }
        peer = slot;
      }
      peer->Deliver(std::span(buf).first(*n));
      if (fresh) spawn([this, peer] { handshake(peer); });
    }
  }

  template <class F>
  void spawn(F f) {
    std::lock_guard lk(mu);
    if (!stopped) threads.emplace_back(std::move(f));
  }

  void handshake(std::shared_ptr<transport::Conn> conn) {
    conn->SetDeadline(base::Now() + std::chrono::seconds(5));
    auto first = conn->ReadPacket();
    if (!first) return (void)conn->Close();
    auto hs = crypto::NewServerHandshake(keys, *first);
    if (!hs) return (void)conn->Close();
    auto ch = parseHello(hs->Payload(), false);
    if (!ch) return (void)conn->Close();
    hello reply;
    reply.window = 8 << 20;
    if (ch->mode == modeNew) {
      reply.mode = modeNew;
      base::SecureRandom(reply.id);
      base::SecureRandom(reply.secret);
      auto r = hs->Reply(reply.encode(true));
      if (!r) return (void)conn->Close();
      auto s = newSession(r->keys, false, ch->window, cfg_);
      Session::sessionKeys k;
      k.id = reply.id;
      k.secret = reply.secret;
      s->setIdentity(k);
      s->setPeer(hs->ClientStatic(), nullptr);
      {
        std::lock_guard lk(mu);
        sessions[reply.id] = entry{s, r->keys};
      }
      conn->WritePacket(r->Message);
      conn->SetDeadline(base::Time{});
      s->addPath(conn, r->keys, label(*conn), true, false);
      spawn([this, s] { echoStreams(s); });
      return;
    }
    entry e;
    {
      std::lock_guard lk(mu);
      auto it = sessions.find(ch->id);
      if (it != sessions.end() && it->second.s->secret() == ch->secret) e = it->second;
    }
    reply.mode = e.s ? modeJoin : modeNew;
    reply.pathKeys = e.s && ch->pathKeys;
    auto r = hs->Reply(reply.encode(true));
    if (!r) return (void)conn->Close();
    conn->WritePacket(r->Message);
    joins++;
    if (!e.s) return (void)conn->Close();
    crypto::Keys pathKeys = reply.pathKeys ? r->keys : e.keys;
    if (conn->kind() == transport::Kind::Datagram) {
      e.s->addCandidate(conn, pathKeys, hsEcho{*first, r->Message, {}});
    } else {
      conn->SetDeadline(base::Time{});
      e.s->addPath(conn, pathKeys, label(*conn), true, true);
    }
  }

  static std::string label(const transport::Conn& c) {
    return std::string(transport::KindText(c.kind())) + " " + c.RemoteAddr();
  }

  // Streams to "sink" are read to their end and answered with the byte count (8 bytes,
  // big-endian); every other stream is echoed.
  void echoStreams(std::shared_ptr<Session> s) {
    while (auto st = s->Accept()) {
      spawn([this, st] {
        if (handler_ && handler_(st)) return;
        bool sink = st->Dest() == "sink";
        std::vector<uint8_t> buf(64 << 10);
        uint64_t total = 0;
        for (;;) {
          auto r = st->Read(buf);
          if (r.n == 0) break;
          total += r.n;
          if (!sink && st->Write(std::span(buf).first(r.n)).err) return;
        }
        if (sink) {
          std::array<uint8_t, 8> count{};
          for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
          st->Write(count);
        }
        st->CloseWrite();
      });
    }
  }

  Config cfg_;
  streamHandler handler_;
  base::Listener tcp;
  base::Socket udp;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> joins{0};
  std::mutex mu;
  std::map<std::array<uint8_t, 16>, entry> sessions;
  std::vector<std::shared_ptr<Session>> forgotten;
  std::map<std::string, std::shared_ptr<transport::DatagramFlow>> peers;
  std::vector<std::thread> threads;
};

// Polls cond until it holds (true) or limit has passed (false).
inline bool waitFor(const std::function<bool()>& cond, base::Duration limit) {
  return halvik::testing::pollUntil(cond, limit, std::chrono::milliseconds(5));
}

// Sends n bytes to the echo service and reads them back: true when they came back intact
// within limit. On time-out the session is closed with "test: echo timed out", which ends the
// transfer.
inline bool echoes(Session& s, size_t n, base::Duration limit) {
  auto st = s.OpenStream("echo");
  if (!st.ok()) return false;
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 251);
  std::vector<uint8_t> back;
  base::Event finished;
  std::thread transfer([&] {
    std::thread w([&] {
      (*st)->Write(data);
      (*st)->CloseWrite();
    });
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto r = (*st)->Read(buf);
      if (r.n == 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    w.join();
    finished.Set();
  });
  if (!finished.WaitUntil(base::Now() + limit)) s.closeWithError(base::New("test: echo timed out"));
  transfer.join();
  return back == data;
}

// A client session of the test server: its first path won over dials[0], a keeper per dial.
// Records the path events ("label up", "label down: reason") with their times, and the log.
struct clientRig {
  struct pathEvent {
    std::string text;
    base::Time at;
  };
  clientRig(testServer& srv, const std::vector<Dial>& dials, Config cfg = {}) {
    std::array<uint8_t, 32> priv{};
    base::SecureRandom(priv);
    local = *crypto::KeyPairFromPrivate(priv);
    cfg.NoPadding = true;
    cfg.OnPath = [this](const std::string& label, bool up, const base::Error& err) {
      std::lock_guard lk(mu);
      events.push_back({label + (up ? " up" : " down: " + err.text()), base::Now()});
    };
    cfg.Logf = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
    };
    hello h;
    h.window = 8 << 20;
    auto won = clientHandshake(base::Context::Background(), *dials[0].dialer, srv.keys.Public,
                               local, h, Config{.HandshakeTimeout = std::chrono::seconds(3)});
    if (!won.ok()) {
      setupErr = won.error().text();
      return;
    }
    s = startClientSession(std::move(*won), 0, dials, local, srv.keys.Public, cfg);
  }
  ~clientRig() {
    if (!s) return;
    s->Close();
    s->waitTasks();
  }
  std::vector<pathEvent> pathEvents() {
    std::lock_guard lk(mu);
    return events;
  }
  // How many path events read text.
  size_t count(const std::string& text) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [&](const pathEvent& e) { return e.text == text; }));
  }
  // Whether a log line holds text.
  bool logged(const std::string& text) {
    std::lock_guard lk(mu);
    return std::any_of(logs.begin(), logs.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu;  // before s: the session reports to it until it has closed
  std::vector<pathEvent> events;
  std::vector<std::string> logs;

 public:
  crypto::KeyPair local;
  std::string setupErr;
  std::shared_ptr<Session> s;
};

}  // namespace halvik::session::testing
