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
#include "server/primed_conn.h"
#include "server/stream_gate.h"
#include "server/relay.h"
#include "core/session_stream.h"
#include "server/udp_listener.h"
#include "session/hello.h"

namespace halvik::server {

using base::Error;

namespace {

// A path's label: its transport and the client's address.
std::string label(const char* transport, const transport::Conn& c) {
  return std::string(transport) + " " + c.RemoteAddr();
}

// The transport of a path by its label; the session labels the datagram connections that it
// takes up itself (a join's flow) by their kind.
std::string_view transportOf(std::string_view label) {
  std::string_view first = label.substr(0, label.find(' '));
  return first == transport::KindText(transport::Kind::Datagram) ? "udp" : first;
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

// Whether packet opens with keys; packet itself stays as it is.
bool opens(const crypto::Keys& keys, std::span<const uint8_t> packet) {
  thread_local std::vector<uint8_t> scratch;
  scratch.assign(packet.begin(), packet.end());
  return keys.Open(scratch).ok();
}

}  // namespace

namespace {
std::vector<base::IPPrefix> withHostAddresses(std::vector<base::IPPrefix> deny) {
  for (const auto& p : hostAddresses()) deny.push_back(p);
  return deny;
}
}  // namespace

namespace {
// A first message's key is remembered for twice the handshake time-out, so that its copies
// make at most one record at a time; at most this many keys.
constexpr size_t kAnsweredKeys = 65536;
}  // namespace

Server::Server(ServerConfig cfg)
    : cfg_(std::move(cfg)),
      policy_(cfg_.allowDest, withHostAddresses(cfg_.denyDest)),
      answered_(2 * std::chrono::seconds(cfg_.handshakeSeconds), kAnsweredKeys) {}

template <class F>
bool Server::spawn(F&& f) {
  tasks_.Add(1);
  try {
    std::thread([this, f = std::forward<F>(f)]() mutable {
      {
        auto run = std::move(f);
        run();
      }  // what the task holds (a session, a connection) goes while it is still counted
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
  auto relays = relayLoop::Start();
  if (!relays) return relays.error();
  s->relays_ = std::move(*relays);

  for (const auto& a : s->cfg_.udp) {
    auto l = udpListener::Listen(
        a, s->cfg_.key,
        [self](std::shared_ptr<transport::Conn> conn, crypto::ServerHandshake hs,
               std::vector<uint8_t> first) -> udpListener::screen {
          auto u = self->onFirst(conn, hs, first, "udp");
          if (!u) return {};
          return [self, u](std::span<const uint8_t> d) { return self->screenDatagram(u, d); };
        });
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
  if (!s->tcp_.empty()) {
    auto g = s->startGate("tcp", kMaxPendingHandshakes);
    if (!g) return base::Errorf("tcp: {}", g.error());
    s->gate_ = std::move(*g);
  }
  for (auto& l : s->tcp_)
    if (!s->spawn([self, &l] { self->acceptStreams(l); })) return base::New("tcp: no thread for the listener");
  if (!s->reality_.empty()) {
    auto g = s->startGate("reality", kMaxPendingReality);
    if (!g) return base::Errorf("reality: {}", g.error());
    s->realityGate_ = std::move(*g);
  }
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
  if (gate_) gate_->Close();
  for (auto& l : reality_) l->Close();
  if (realityGate_) realityGate_->Close();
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
  if (relays_) relays_->Stop();
  std::lock_guard lk(mu_);
  waiting_.clear();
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

void Server::acceptStreams(base::Listener& l) {
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (base::Is(c.error(), base::ErrClosed) || stopped_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors
      continue;
    }
    gate_->add(std::move(*c));
  }
}

base::Result<std::unique_ptr<streamGate>> Server::startGate(const char* transport, size_t max) {
  return streamGate::Start(
      cfg_.key, std::chrono::seconds(cfg_.handshakeSeconds), max,
      [this, transport](std::shared_ptr<transport::Conn> conn, crypto::ServerHandshake& hs,
                        const std::vector<uint8_t>& first) -> std::optional<streamGate::followUp> {
        auto u = onFirst(conn, hs, first, transport);
        if (!u) return std::nullopt;
        return streamGate::followUp{[this, u, conn](transport::Bytes p) { takeStream(u, conn, std::move(p)); },
                                    [this, u] { dropUnconfirmed(u); }, u->until};
      });
}

void Server::acceptReality(transport::RealityListener& l) {
  for (;;) {
    auto c = l.AcceptUnread();
    if (!c) {
      if (base::Is(c.error(), base::ErrClosed) || stopped_) return;
      continue;
    }
    metrics_.realityAdmitted();
    const base::Time until = base::Now() + std::chrono::seconds(cfg_.handshakeSeconds);
    realityGate_->add(std::move(c->conn), *c->reader, until);
  }
}

bool Server::admit(const crypto::Key& client, bool& listed) {
  listed = cfg_.open || db_->findDevice(client).has_value();
  return listed || cfg_.operatorKey.has_value();
}

std::shared_ptr<Server::unconfirmed> Server::onFirst(std::shared_ptr<transport::Conn> conn,
                                                     crypto::ServerHandshake& hs,
                                                     const std::vector<uint8_t>& first, const char* transport) {
  auto ch = session::parseHello(hs.Payload(), false);
  if (!ch) {
    metrics_.handshakeRefused("bad_hello");
    conn->Close();
    return nullptr;
  }
  const crypto::Key clientKey = hs.ClientStatic();
  bool listed = false;
  if (db_->isRevoked(clientKey)) {
    metrics_.handshakeRefused("revoked");
    base::Logf("{}: client key revoked", conn->RemoteAddr());
    conn->Close();
    return nullptr;
  }
  if (!admit(clientKey, listed)) {
    metrics_.handshakeRefused("not_allowed");
    base::Logf("{}: client key not allowed", conn->RemoteAddr());
    conn->Close();
    return nullptr;
  }
  if (ch->mode == session::modeNew) {
    if (const char* refused = reserve(clientKey, conn->RemoteAddr(), first)) {
      metrics_.handshakeRefused(refused);
      conn->Close();
      return nullptr;
    }
    auto u = replyNew(conn, hs, first, *ch, clientKey, listed, transport);
    if (u) {
      metrics_.handshakeAccepted();
    } else {
      metrics_.handshakeRefused("no_reply");
      conn->Close();
    }
    return u;
  }
  session::hello reply;
  reply.window = 8 << 20;
  entry e;
  std::shared_ptr<unconfirmed> pending;
  const auto find = [&] {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(ch->id);
    if (it != sessions_.end() && sameBytes(it->second.s->secret(), ch->secret) &&
        it->second.client == clientKey) {
      e = it->second;
      return;
    }
    auto w = waiting_.find(ch->id);
    if (w != waiting_.end() && sameBytes(w->second->secret, ch->secret) && w->second->client == clientKey)
      pending = w->second;
  };
  find();
  // A join that proves the secret of a session not yet confirmed comes from its client, who
  // read the reply: it confirms the session.
  if (pending && confirm(pending)) find();
  reply.mode = e.s ? session::modeJoin : session::modeNew;
  reply.pathKeys = e.s && ch->pathKeys;
  auto r = hs.Reply(reply.encode(true));
  if (!r) {
    conn->Close();
    return nullptr;
  }
  conn->WritePacket(r->Message);
  if (!e.s) {
    conn->Close();
    return nullptr;
  }
  const crypto::Keys pathKeys = reply.pathKeys ? r->keys : e.keys;
  if (conn->kind() == transport::Kind::Datagram) {
    e.s->addCandidate(conn, pathKeys, session::hsEcho{first, r->Message, {}});
  } else {
    conn->SetDeadline(base::Time{});
    e.s->addPath(pathConn(conn), pathKeys, label(transport, *conn), true, true);
  }
  return nullptr;
}

const char* Server::reserve(const crypto::Key& client, const std::string& from, std::span<const uint8_t> first) {
  constexpr const char* kLimit = "session_limit";
  std::lock_guard lk(mu_);
  if (stopped_) return kLimit;
  const base::Time now = base::Now();
  if (answered_.seen(first, now)) {
    replayLog_.log(fmt::format("first message of client key {} answered before, again from {}: refusing",
                               base::EncodeBase64URL(client), from));
    return "replayed";
  }
  if (int(sessions_.size() + waiting_.size()) + reserved_ >= cfg_.maxSessions) {
    sessionCapLog_.log(fmt::format("session limit of {} reached: refusing {}", cfg_.maxSessions, from));
    return kLimit;
  }
  if (unconfirmed_ >= cfg_.maxUnconfirmed) {
    unconfirmedLog_.log(fmt::format("{} sessions wait for their client's first packet: refusing {}", unconfirmed_, from));
    return kLimit;
  }
  auto [it, added] = unconfirmedByKey_.try_emplace(client, 0);
  if (it->second >= cfg_.maxUnconfirmedPerKey) {
    perKeyLog_.log(fmt::format("{} sessions of client key {} wait for its first packet: refusing {}", it->second,
                               base::EncodeBase64URL(client), from));
    return kLimit;
  }
  ++it->second;
  ++unconfirmed_;
  ++reserved_;
  answered_.add(first, now);
  return nullptr;
}

void Server::releaseLocked(const crypto::Key& client) {
  --unconfirmed_;
  auto it = unconfirmedByKey_.find(client);
  if (it != unconfirmedByKey_.end() && --it->second <= 0) unconfirmedByKey_.erase(it);
}

std::shared_ptr<Server::unconfirmed> Server::replyNew(const std::shared_ptr<transport::Conn>& conn,
                                                      crypto::ServerHandshake& hs,
                                                      const std::vector<uint8_t>& first, const session::hello& ch,
                                                      const crypto::Key& clientKey, bool listed,
                                                      const char* transport) {
  auto u = std::make_shared<unconfirmed>();
  session::hello reply;
  reply.window = 8 << 20;
  reply.mode = session::modeNew;
  base::SecureRandom(reply.id);
  base::SecureRandom(reply.secret);
  auto r = hs.Reply(reply.encode(true));
  if (r) {
    u->id = reply.id;
    u->secret = reply.secret;
    u->keys = r->keys;
    u->first = first;
    u->reply = std::move(r->Message);
    u->window = ch.window;
    u->client = clientKey;
    u->listed = listed;
    u->transport = transport;
    u->until = base::Now() + std::chrono::seconds(cfg_.handshakeSeconds);
    if (conn->kind() == transport::Kind::Datagram) u->flow = conn;
  }
  {
    std::lock_guard lk(mu_);
    --reserved_;
    if (!r || stopped_) {
      releaseLocked(clientKey);
      return nullptr;
    }
    // Findable before the reply leaves: the client may join another path to it at once.
    waiting_[u->id] = u;
  }
  if (conn->WritePacket(u->reply)) {
    dropUnconfirmed(u);
    return nullptr;
  }
  return u;
}

bool Server::screenDatagram(const std::shared_ptr<unconfirmed>& u, std::span<const uint8_t> datagram) {
  if (sameBytes(datagram, u->first)) {  // the client did not get the reply
    (void)u->flow->WritePacket(u->reply);
    return false;
  }
  if (!opens(u->keys, datagram)) return false;
  auto s = confirm(u);
  if (!s) {
    u->flow->Close();
    return false;
  }
  addFirstPath(s, u->flow, *u);
  return true;
}

void Server::takeStream(const std::shared_ptr<unconfirmed>& u, std::shared_ptr<transport::Conn> conn,
                        transport::Bytes packet) {
  if (!opens(u->keys, packet)) {  // a stream carries no stray packets: the record is of no use
    conn->Close();
    dropUnconfirmed(u);
    return;
  }
  auto s = confirm(u);
  if (!s) {
    conn->Close();
    return;
  }
  addFirstPath(s, primeConn(std::move(conn), std::move(packet)), *u);
}

std::shared_ptr<session::Session> Server::confirm(const std::shared_ptr<unconfirmed>& u) {
  std::lock_guard ul(u->mu);
  if (u->s) return u->s;
  // The record stays in waiting_ until the session's entry replaces it, so that a join looking
  // for the session meanwhile finds one of them.
  const auto waiting = [&] {
    auto it = waiting_.find(u->id);
    return it != waiting_.end() && it->second == u && !stopped_;
  };
  {
    std::lock_guard lk(mu_);
    if (!waiting()) return nullptr;
  }
  session::Config scfg;
  scfg.MaxStreams = cfg_.maxStreams;
  // A burst of opens (a browser's page) may outrun the relays' start: every stream the client
  // may open can wait for its relay instead of being refused.
  scfg.AcceptQueue = cfg_.maxStreams;
  scfg.Logf = [](const std::string& line) { base::LogLine(line); };
  scfg.OnPath = [this](const std::string& label, bool up, const Error&) { metrics_.path(transportOf(label), up); };
  std::shared_ptr<session::Session> s = session::newSession(u->keys, false, u->window, scfg);
  if (s->Done().IsSet()) {  // no thread for its send task
    threadLog_.log(fmt::format("session of client key {} refused: {}", base::EncodeBase64URL(u->client), s->Err()));
    metrics_.handshakeRefused("no_thread");
    dropUnconfirmed(u);
    return nullptr;
  }
  session::Session::sessionKeys k;
  k.id = u->id;
  k.secret = u->secret;
  s->setIdentity(k);
  const auto id = u->id;
  auto client = std::make_shared<sessionClient>();
  client->state.key = u->client;
  client->state.listed = u->listed;
  client->noVolume = pastVolume(u->client);
  client->transport = u->transport;
  s->setPeer(u->client, [this, id] {
    std::lock_guard lk(mu_);
    sessions_.erase(id);
  });
  bool stale;
  {
    std::lock_guard lk(mu_);
    stale = !waiting();  // expired meanwhile, or the server stops
    if (!stale) {
      waiting_.erase(id);
      releaseLocked(u->client);
      sessions_[id] = entry{s, client, u->keys, u->client};
    }
  }
  if (stale) {  // closed without mu_: the session's close callback takes it
    s->Close();
    return nullptr;
  }
  if (!spawn([this, s, client] { serveSession(s, client); })) {
    s->Close();
    return nullptr;
  }
  u->s = s;
  return s;
}

void Server::addFirstPath(const std::shared_ptr<session::Session>& s, std::shared_ptr<transport::Conn> conn,
                          const unconfirmed& u) {
  conn->SetDeadline(base::Time{});
  const std::string from = conn->RemoteAddr(), name = label(u.transport, *conn);
  s->addPath(pathConn(std::move(conn)), u.keys, name, true, false);
  if (s->Done().IsSet())  // no thread for the path's tasks
    threadLog_.log(fmt::format("{}: session refused: {}", from, s->Err()));
}

void Server::dropUnconfirmed(const std::shared_ptr<unconfirmed>& u) {
  {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(u->id);
    if (it == waiting_.end() || it->second != u) return;
    releaseLocked(u->client);
    waiting_.erase(it);
  }
  if (base::Now() >= u->until) logExpired(*u);
}

void Server::logExpired(const unconfirmed& u) {
  reapLog_.log(fmt::format("session of client key {}: no packet from the client within {}s, closed",
                           base::EncodeBase64URL(u.client), cfg_.handshakeSeconds));
}

void Server::reapUnconfirmed() {
  std::vector<std::shared_ptr<unconfirmed>> gone;
  {
    std::lock_guard lk(mu_);
    const base::Time now = base::Now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now < it->second->until) {
        ++it;
        continue;
      }
      releaseLocked(it->second->client);
      gone.push_back(std::move(it->second));
      it = waiting_.erase(it);
    }
  }
  for (const auto& u : gone) {
    logExpired(*u);
    if (u->flow) u->flow->Close();  // a stream connection is closed by its reader at the same time
  }
}

void Server::serveSession(std::shared_ptr<session::Session> s, std::shared_ptr<sessionClient> client) {
  while (auto st = s->Accept()) {
    if (!spawn([this, st, client] { serveStream(st, client); })) reset(*st, kResetRefused);
  }
  client->relays->closeAll();  // relays stuck on a destination that takes nothing end now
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
  const streamReset counted = [this](session::Stream& s, uint64_t code) { reset(s, code); };
  const base::Duration idle = std::chrono::seconds(cfg_.udpIdleSeconds);
  switch (d->kind) {
    case destKind::tcp:
      err = relayTCP(st, *d, policy_, {std::chrono::seconds(cfg_.relayWriteSeconds), *relays_, client->relays}, counted);
      break;
    case destKind::udp: err = relayUDP(st, *d, policy_, idle, counted); break;
    case destKind::icmp: err = relayICMP(st, *d, policy_, idle, counted); break;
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
