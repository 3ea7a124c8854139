#include "server/server.h"

#include <openssl/crypto.h>

#include <system_error>
#include <thread>
#include <utility>

#include "base/base64url.h"
#include "base/log.h"
#include "base/rand.h"
#include "crypto/thread_state.h"
#include "server/lingering_conn.h"
#include "server/relay.h"
#include "core/session_stream.h"
#include "server/udp_listener.h"
#include "session/hello.h"

namespace halvik::server {

using base::Error;

namespace {

std::string label(const transport::Conn& c) {
  return std::string(transport::KindText(c.kind())) + " " + c.RemoteAddr();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The connection a session's path runs on: a stream one lingers on close so that the client
// reads the session's CLOSE.
std::shared_ptr<transport::Conn> pathConn(const std::shared_ptr<transport::Conn>& conn) {
  return conn->kind() == transport::Kind::Stream ? lingerOnClose(conn) : conn;
}

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

namespace {
std::vector<base::IPPrefix> withHostAddresses(std::vector<base::IPPrefix> deny) {
  for (const auto& p : hostAddresses()) deny.push_back(p);
  return deny;
}
}  // namespace

Server::Server(ServerConfig cfg)
    : cfg_(std::move(cfg)), policy_(cfg_.allowDest, withHostAddresses(cfg_.denyDest)) {}

template <class F>
bool Server::spawn(F&& f) {
  tasks_.Add(1);
  try {
    std::thread([this, f = std::forward<F>(f)]() mutable {
      f();
      crypto::ReleaseThreadState();  // before a waiter may shut the process down
      tasks_.Done();
    }).detach();
  } catch (const std::system_error& e) {
    tasks_.Done();
    threadLog_.log(fmt::format("no thread for a new task: {}", e.what()));
    return false;
  }
  return true;
}

void Server::logGate::log(const std::string& line) {
  int skipped = 0;
  {
    std::lock_guard lk(mu);
    const base::Time now = base::Now();
    if (!base::IsZero(last) && now - last < std::chrono::seconds(1)) {
      ++held;
      return;
    }
    last = now;
    skipped = std::exchange(held, 0);
  }
  if (skipped > 0)
    base::Logf("{} ({} more like it in the last second)", line, skipped);
  else
    base::Logf("{}", line);
}

base::Result<std::unique_ptr<Server>> Server::Start(ServerConfig cfg) {
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  auto db = store::Open(s->cfg_.db);
  if (!db) return db.error();
  s->db_ = std::move(*db);
  Server* self = s.get();
  s->db_->setObserver([self](base::Duration took, bool failed) { self->metrics_.storeCall(took, failed); });
  if (!s->cfg_.metrics.empty()) {
    auto addr = s->metrics_.serve(s->cfg_.metrics);
    if (!addr) return addr.error();
    s->metricsAddr_ = *addr;
  }
  for (const auto& k : s->cfg_.allow)
    if (!s->db_->findDevice(k)) s->db_->putDevice({k, "", "", "", unixNow()});
  s->named_ = std::make_unique<namedServices>(s->cfg_, *s->db_);
  if (!s->cfg_.logs.empty()) s->logs_ = std::make_unique<logStore>(s->cfg_.logs);

  for (const auto& a : s->cfg_.udp) {
    auto l = udpListener::Listen(a, s->cfg_.key,
                                 [self](std::shared_ptr<transport::Conn> conn, crypto::ServerHandshake hs,
                                        std::vector<uint8_t> first) { self->onFirst(conn, hs, first, "udp"); });
    if (!l) return base::Errorf("udp {}: {}", a, l.error());
    s->udp_.push_back(std::move(*l));
  }
  for (const auto& a : s->cfg_.tcp) {
    auto l = base::ListenTCP(a);
    if (!l) return base::Errorf("tcp {}: {}", a, l.error());
    s->tcp_.push_back(std::move(*l));
  }
  if (s->cfg_.reality) {
    for (const auto& a : s->cfg_.reality->listen) {
      transport::RealityServerConfig rc;
      rc.Listen = a;
      rc.PrivateKey = s->cfg_.reality->key.Private;
      rc.ShortIDs = s->cfg_.reality->shortIDs;
      rc.Target = s->cfg_.reality->fallback;
      rc.ServerName = s->cfg_.reality->site;
      rc.MaxConnections = size_t(s->cfg_.reality->maxConnections);
      rc.Logf = [self](std::string_view line) {
        if (line.find(" relayed to ") != std::string_view::npos) self->metrics_.realityFallback();
        base::LogLine(fmt::format("reality: {}", line));
      };
      auto l = transport::RealityListener::Listen(std::move(rc));
      if (!l) return base::Errorf("reality {}: {}", a, l.error());
      s->reality_.push_back(std::move(*l));
    }
  }
  for (auto& l : s->tcp_)
    if (!s->spawn([self, &l] { self->acceptStreams(l); })) return base::New("tcp: no thread for the listener");
  for (auto& l : s->reality_)
    if (!s->spawn([self, &l] { self->acceptReality(*l); })) return base::New("reality: no thread for the listener");
  if (auto seen = s->db_->revokedAfter(s->revokedMark_); !seen) return seen.error();
  bool reaper = s->spawn([self] {
    base::Time counted = base::Now(), looked = base::Now();
    while (!self->stopping_.WaitUntil(base::Now() + std::chrono::seconds(1))) {
      self->reapUnconfirmed();
      {
        std::lock_guard lk(self->mu_);
        self->metrics_.sessions(int64_t(self->sessions_.size()), self->unconfirmed_);
      }
      if (base::Now() - looked >= kRevocationInterval) {
        looked = base::Now();
        self->closeRevoked();
      }
      if (base::Now() - counted >= kUsageInterval) {
        counted = base::Now();
        self->countAllUsage();
      }
    }
  });
  if (!reaper) return base::New("no thread for the session reaper");
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  stopping_.Set();
  for (auto& l : tcp_) l.Close();
  for (auto& l : reality_) l->Close();
  // The UDP sockets stay open until every session has sent its CLOSE on them; stopped_ already
  // refuses the new sessions that they may still bring.
  std::vector<std::shared_ptr<session::Session>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : sessions_) all.push_back(e.s);
  }
  for (auto& s : all) s->Close();
  for (auto& s : all) s->waitTasks();
  for (auto& l : udp_) l->Close();
  tasks_.Wait();
}

std::vector<std::string> Server::UDPAddrs() const {
  std::vector<std::string> out;
  for (const auto& l : udp_) out.push_back(l->Addr());
  return out;
}
std::vector<std::string> Server::TCPAddrs() const {
  std::vector<std::string> out;
  for (const auto& l : tcp_) out.push_back(l.Addr());
  return out;
}
std::vector<std::string> Server::RealityAddrs() const {
  std::vector<std::string> out;
  for (const auto& l : reality_) out.push_back(l->Addr());
  return out;
}

size_t Server::Sessions() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

// Runs the handshake on a thread of its own, or closes the connection when too many are
// already waiting.
void Server::admitHandshake(std::shared_ptr<transport::Conn> conn, const char* transport) {
  if (pending_.fetch_add(1) >= kMaxPendingHandshakes) {
    pending_.fetch_sub(1);
    conn->Close();
    return;
  }
  bool started = spawn([this, conn, transport] {
    streamHandshake(conn, transport);
    pending_.fetch_sub(1);
  });
  if (!started) {
    pending_.fetch_sub(1);
    conn->Close();
  }
}

void Server::acceptStreams(base::Listener& l) {
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (base::Is(c.error(), base::ErrClosed) || stopped_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors
      continue;
    }
    admitHandshake(transport::NewTCPConn(std::move(*c)), "tcp");
  }
}

void Server::acceptReality(transport::RealityListener& l) {
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (base::Is(c.error(), base::ErrClosed) || stopped_) return;
      continue;
    }
    metrics_.realityAdmitted();
    admitHandshake(std::move(*c), "reality");
  }
}

void Server::streamHandshake(std::shared_ptr<transport::Conn> conn, const char* transport) {
  conn->SetDeadline(base::Now() + kFirstMessageTimeout);
  auto first = conn->ReadPacket();
  if (!first) return (void)conn->Close();
  auto hs = crypto::NewServerHandshake(cfg_.key, *first);
  if (!hs) return (void)conn->Close();
  onFirst(conn, *hs, *first, transport);
}

bool Server::admit(const crypto::Key& client, bool& listed) {
  listed = cfg_.open || db_->findDevice(client).has_value();
  return listed || cfg_.operatorKey.has_value();
}

void Server::onFirst(std::shared_ptr<transport::Conn> conn, crypto::ServerHandshake& hs,
                     const std::vector<uint8_t>& first, const char* transport) {
  auto ch = session::parseHello(hs.Payload(), false);
  if (!ch) {
    metrics_.handshakeRefused("bad_hello");
    return (void)conn->Close();
  }
  const crypto::Key clientKey = hs.ClientStatic();
  bool listed = false;
  if (db_->isRevoked(clientKey)) {
    metrics_.handshakeRefused("revoked");
    base::Logf("{}: client key revoked", conn->RemoteAddr());
    return (void)conn->Close();
  }
  if (!admit(clientKey, listed)) {
    metrics_.handshakeRefused("not_allowed");
    base::Logf("{}: client key not allowed", conn->RemoteAddr());
    return (void)conn->Close();
  }
  if (ch->mode == session::modeNew) {
    if (!reserve(clientKey, conn->RemoteAddr())) {
      metrics_.handshakeRefused("session_limit");
      return (void)conn->Close();
    }
    bool started = false;
    try {
      started = startSession(conn, hs, *ch, clientKey, listed, transport);
    } catch (const std::system_error& e) {  // the session's own tasks found no thread
      threadLog_.log(fmt::format("{}: session refused: {}", conn->RemoteAddr(), e.what()));
    }
    if (started) {
      metrics_.handshakeAccepted();
    } else {
      metrics_.handshakeRefused("no_thread");
      conn->Close();
    }
    return;
  }
  session::hello reply;
  reply.window = 8 << 20;
  entry e;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(ch->id);
    if (it != sessions_.end() && sameBytes(it->second.s->secret(), ch->secret) &&
        it->second.client == clientKey)
      e = it->second;
  }
  reply.mode = e.s ? session::modeJoin : session::modeNew;
  reply.pathKeys = e.s && ch->pathKeys;
  auto r = hs.Reply(reply.encode(true));
  if (!r) return (void)conn->Close();
  conn->WritePacket(r->Message);
  if (!e.s) return (void)conn->Close();
  metrics_.pathAdded(transport);
  const crypto::Keys pathKeys = reply.pathKeys ? r->keys : e.keys;
  if (conn->kind() == transport::Kind::Datagram) {
    e.s->addCandidate(conn, pathKeys, session::hsEcho{first, r->Message, {}});
  } else {
    conn->SetDeadline(base::Time{});
    e.s->addPath(pathConn(conn), pathKeys, label(*conn), true, true);
  }
}

bool Server::reserve(const crypto::Key& client, const std::string& from) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  if (int(sessions_.size()) + reserved_ >= cfg_.maxSessions) {
    sessionCapLog_.log(fmt::format("session limit of {} reached: refusing {}", cfg_.maxSessions, from));
    return false;
  }
  if (unconfirmed_ >= cfg_.maxUnconfirmed) {
    unconfirmedLog_.log(fmt::format("{} sessions wait for their client's first packet: refusing {}", unconfirmed_, from));
    return false;
  }
  int& forKey = unconfirmedByKey_[client];
  if (forKey >= cfg_.maxUnconfirmedPerKey) {
    perKeyLog_.log(fmt::format("{} sessions of client key {} wait for its first packet: refusing {}", forKey,
                            base::EncodeBase64URL(client), from));
    return false;
  }
  ++forKey;
  ++unconfirmed_;
  ++reserved_;
  return true;
}

void Server::releaseLocked(const crypto::Key& client) {
  --unconfirmed_;
  auto it = unconfirmedByKey_.find(client);
  if (it != unconfirmedByKey_.end() && --it->second <= 0) unconfirmedByKey_.erase(it);
}

// Replies to a new session's handshake and sets the session up with its first path. Holds a
// place taken by reserve, which goes with the session's entry once it is made.
bool Server::startSession(const std::shared_ptr<transport::Conn>& conn, crypto::ServerHandshake& hs,
                          const session::hello& ch, const crypto::Key& clientKey, bool listed,
                          const char* transport) {
  auto giveBack = [&] {
    std::lock_guard lk(mu_);
    --reserved_;
    releaseLocked(clientKey);
  };
  session::hello reply;
  reply.window = 8 << 20;
  reply.mode = session::modeNew;
  base::SecureRandom(reply.id);
  base::SecureRandom(reply.secret);
  auto r = hs.Reply(reply.encode(true));
  if (!r) {
    giveBack();
    return false;
  }
  session::Config scfg;
  scfg.MaxStreams = cfg_.maxStreams;
  // A burst of opens (a browser's page) may outrun the relays' start: every stream the client
  // may open can wait for its relay instead of being refused.
  scfg.AcceptQueue = cfg_.maxStreams;
  scfg.Logf = [](const std::string& line) { base::LogLine(line); };
  std::shared_ptr<session::Session> s;
  try {
    s = session::newSession(r->keys, false, ch.window, scfg);
  } catch (...) {
    giveBack();
    throw;
  }
  session::Session::sessionKeys k;
  k.id = reply.id;
  k.secret = reply.secret;
  s->setIdentity(k);
  const auto id = reply.id;
  auto client = std::make_shared<sessionClient>();
  client->state.key = clientKey;
  client->state.listed = listed;
  client->noVolume = pastVolume(clientKey);
  client->transport = transport;
  s->setPeer(clientKey, [this, id] {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    if (!it->second.confirmed) releaseLocked(it->second.client);
    sessions_.erase(it);
  });
  {
    std::lock_guard lk(mu_);
    --reserved_;
    if (stopped_) {
      releaseLocked(clientKey);
      s->Close();
      return false;
    }
    sessions_[id] = entry{s, client, r->keys, clientKey, base::Now(), false};
  }
  // From here on the session's end gives the place back.
  try {
    conn->WritePacket(r->Message);
    conn->SetDeadline(base::Time{});
    s->addPath(pathConn(conn), r->keys, label(*conn), true, false);
    metrics_.pathAdded(transport);
  } catch (...) {
    s->Close();
    throw;
  }
  s->Kick();  // a probe that the client acknowledges at once, which confirms the session
  if (!spawn([this, s, client] { serveSession(s, client); })) {
    s->Close();
    return false;
  }
  return true;
}

void Server::reapUnconfirmed() {
  struct waiting {
    std::array<uint8_t, 16> id;
    std::shared_ptr<session::Session> s;
    base::Time born;
  };
  std::vector<waiting> list;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : sessions_)
      if (!e.confirmed) list.push_back({id, e.s, e.born});
  }
  for (const waiting& w : list) {
    if (w.s->Stats().PacketsRecv > 0) {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(w.id);
      if (it != sessions_.end() && !it->second.confirmed) {
        it->second.confirmed = true;
        releaseLocked(it->second.client);
      }
      continue;
    }
    if (base::Now() - w.born < kFirstMessageTimeout) continue;
    reapLog_.log(fmt::format("session of client key {}: no packet from the client within {}s, closed",
                             base::EncodeBase64URL(w.s->ClientKey()),
                             std::chrono::duration_cast<std::chrono::seconds>(kFirstMessageTimeout).count()));
    w.s->Close();
  }
}

void Server::serveSession(std::shared_ptr<session::Session> s, std::shared_ptr<sessionClient> client) {
  while (auto st = s->Accept()) {
    if (!spawn([this, st, client] { serveStream(st, client); })) reset(*st, kResetRefused);
  }
  client->relays.closeAll();  // relays blocked on their destination return now
  countUsage(*s, *client);
}

void Server::reset(session::Stream& st, uint64_t code) {
  metrics_.streamReset(code);
  st.Reset(code);
}

void Server::serveStream(std::shared_ptr<session::Stream> st, std::shared_ptr<sessionClient> client) {
  const std::string dest = st->Dest();
  auto d = parseDestination(dest);
  if (!d) {
    reset(*st, kResetRefused);
    return;
  }
  if (d->kind == destKind::named) return serveNamed(d->service, st, *client);
  bool listed;
  {
    std::lock_guard lk(client->mu);
    listed = client->state.listed;
  }
  if (!listed) return reset(*st, kResetNotListed);
  if (client->noVolume) return reset(*st, kResetNoVolume);
  Error err;
  switch (d->kind) {
    case destKind::tcp:
      err = relayTCP(st, *d, policy_, {std::chrono::seconds(cfg_.relayWriteSeconds), client->relays});
      break;
    case destKind::udp: err = relayUDP(st, *d, policy_, std::chrono::seconds(cfg_.udpIdleSeconds)); break;
    case destKind::icmp: err = relayICMP(st, *d, policy_, std::chrono::seconds(cfg_.udpIdleSeconds)); break;
    case destKind::named: break;
  }
  if (err) base::Logf("stream {}: {}", dest, err);
}

void Server::serveNamed(const std::string& service, const std::shared_ptr<session::Stream>& st,
                        sessionClient& client) {
  core::sessionStream s(st);
  if (service == "logs") {
    bool listed;
    {
      std::lock_guard lk(client.mu);
      listed = client.state.listed;
    }
    if (!listed) return reset(*st, kResetNotListed);
    if (!logs_) return reset(*st, kResetRefused);
    auto n = logs_->serve(s);
    if (n) metrics_.logRecordsStored(uint64_t(*n));
    if (!n) {
      base::Logf("halvik:logs: {}", n.error());
      reset(*st, kResetRefused);
    }
    st->Close();
    return;
  }
  std::string body;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return;  // reset by the client or the session ended
    }
    if (body.size() + *n > kMaxNamedBody) return reset(*st, kResetRefused);
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  namedReply r;
  {
    std::lock_guard lk(client.mu);
    r = named_->answer(service, body, client.state, unixNow());
  }
  if (auto given = cfg_.namedAnswers.find(service); given != cfg_.namedAnswers.end()) {
    std::lock_guard lk(mu_);
    size_t& used = namedAnswersUsed_[given->first];
    if (used < given->second.size()) r = namedReply{.body = given->second[used++]};
  }
  if (auto delay = cfg_.namedDelayMs.find(service); delay != cfg_.namedDelayMs.end()) {
    const base::Time until = base::Now() + std::chrono::milliseconds(delay->second);
    while (!stopped_ && base::Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r.isReset) return reset(*st, r.reset);
  s.Write(std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
  st->CloseWrite();
  st->Close();
}

}  // namespace halvik::server
