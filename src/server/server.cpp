#include "server/server.h"

#include <openssl/crypto.h>

#include <thread>

#include "base/log.h"
#include "base/rand.h"
#include "crypto/thread_state.h"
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
void Server::spawn(F&& f) {
  tasks_.Add(1);
  std::thread([this, f = std::forward<F>(f)]() mutable {
    f();
    crypto::ReleaseThreadState();  // before a waiter may shut the process down
    tasks_.Done();
  }).detach();
}

base::Result<std::unique_ptr<Server>> Server::Start(ServerConfig cfg) {
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  auto db = store::Open(s->cfg_.db);
  if (!db) return db.error();
  s->db_ = std::move(*db);
  for (const auto& k : s->cfg_.allow)
    if (!s->db_->findDevice(k)) s->db_->putDevice({k, "", "", "", unixNow()});
  s->named_ = std::make_unique<namedServices>(s->cfg_, *s->db_);
  if (!s->cfg_.logs.empty()) s->logs_ = std::make_unique<logStore>(s->cfg_.logs);

  Server* self = s.get();
  for (const auto& a : s->cfg_.udp) {
    auto l = udpListener::Listen(a, s->cfg_.key,
                                 [self](std::shared_ptr<transport::Conn> conn, crypto::ServerHandshake hs,
                                        std::vector<uint8_t> first) { self->onFirst(conn, hs, first); });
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
      rc.Logf = [](std::string_view line) { base::LogLine(fmt::format("reality: {}", line)); };
      auto l = transport::RealityListener::Listen(std::move(rc));
      if (!l) return base::Errorf("reality {}: {}", a, l.error());
      s->reality_.push_back(std::move(*l));
    }
  }
  for (auto& l : s->tcp_) s->spawn([self, &l] { self->acceptStreams(l); });
  for (auto& l : s->reality_) s->spawn([self, &l] { self->acceptReality(*l); });
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& l : udp_) l->Close();
  for (auto& l : tcp_) l.Close();
  for (auto& l : reality_) l->Close();
  std::vector<std::shared_ptr<session::Session>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : sessions_) all.push_back(e.s);
  }
  for (auto& s : all) s->Close();
  for (auto& s : all) s->waitTasks();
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
void Server::admitHandshake(std::shared_ptr<transport::Conn> conn) {
  if (pending_.fetch_add(1) >= kMaxPendingHandshakes) {
    pending_.fetch_sub(1);
    conn->Close();
    return;
  }
  spawn([this, conn] {
    streamHandshake(conn);
    pending_.fetch_sub(1);
  });
}

void Server::acceptStreams(base::Listener& l) {
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (base::Is(c.error(), base::ErrClosed) || stopped_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors
      continue;
    }
    admitHandshake(transport::NewTCPConn(std::move(*c)));
  }
}

void Server::acceptReality(transport::RealityListener& l) {
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (base::Is(c.error(), base::ErrClosed) || stopped_) return;
      continue;
    }
    admitHandshake(std::move(*c));
  }
}

void Server::streamHandshake(std::shared_ptr<transport::Conn> conn) {
  conn->SetDeadline(base::Now() + kFirstMessageTimeout);
  auto first = conn->ReadPacket();
  if (!first) return (void)conn->Close();
  auto hs = crypto::NewServerHandshake(cfg_.key, *first);
  if (!hs) return (void)conn->Close();
  onFirst(conn, *hs, *first);
}

bool Server::admit(const crypto::Key& client, bool& listed) {
  listed = cfg_.open || db_->findDevice(client).has_value();
  return listed || cfg_.operatorKey.has_value();
}

void Server::onFirst(std::shared_ptr<transport::Conn> conn, crypto::ServerHandshake& hs,
                     const std::vector<uint8_t>& first) {
  auto ch = session::parseHello(hs.Payload(), false);
  if (!ch) return (void)conn->Close();
  const crypto::Key clientKey = hs.ClientStatic();
  bool listed = false;
  if (!admit(clientKey, listed)) {
    base::Logf("{}: client key not allowed", conn->RemoteAddr());
    return (void)conn->Close();
  }
  session::hello reply;
  reply.window = 8 << 20;
  if (ch->mode == session::modeNew) {
    reply.mode = session::modeNew;
    base::SecureRandom(reply.id);
    base::SecureRandom(reply.secret);
    auto r = hs.Reply(reply.encode(true));
    if (!r) return (void)conn->Close();
    session::Config scfg;
    scfg.Logf = [](const std::string& line) { base::LogLine(line); };
    auto s = session::newSession(r->keys, false, ch->window, scfg);
    session::Session::sessionKeys k;
    k.id = reply.id;
    k.secret = reply.secret;
    s->setIdentity(k);
    const auto id = reply.id;
    s->setPeer(clientKey, [this, id] {
      std::lock_guard lk(mu_);
      sessions_.erase(id);
    });
    {
      std::lock_guard lk(mu_);
      if (stopped_) return (void)conn->Close();
      sessions_[id] = entry{s, r->keys, clientKey};
    }
    conn->WritePacket(r->Message);
    conn->SetDeadline(base::Time{});
    s->addPath(conn, r->keys, label(*conn), true, false);
    auto client = std::make_shared<sessionClient>();
    client->state.key = clientKey;
    client->state.listed = listed;
    spawn([this, s, client] { serveSession(s, client); });
    return;
  }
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
  const crypto::Keys pathKeys = reply.pathKeys ? r->keys : e.keys;
  if (conn->kind() == transport::Kind::Datagram) {
    e.s->addCandidate(conn, pathKeys, session::hsEcho{first, r->Message, {}});
  } else {
    conn->SetDeadline(base::Time{});
    e.s->addPath(conn, pathKeys, label(*conn), true, true);
  }
}

void Server::serveSession(std::shared_ptr<session::Session> s, std::shared_ptr<sessionClient> client) {
  while (auto st = s->Accept()) spawn([this, st, client] { serveStream(st, client); });
}

void Server::serveStream(std::shared_ptr<session::Stream> st, std::shared_ptr<sessionClient> client) {
  const std::string dest = st->Dest();
  auto d = parseDestination(dest);
  if (!d) {
    st->Reset(kResetRefused);
    return;
  }
  if (d->kind == destKind::named) return serveNamed(d->service, st, *client);
  bool listed;
  {
    std::lock_guard lk(client->mu);
    listed = client->state.listed;
  }
  if (!listed) return st->Reset(kResetNotListed);
  Error err;
  switch (d->kind) {
    case destKind::tcp: err = relayTCP(st, *d, policy_); break;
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
    if (!listed) return st->Reset(kResetNotListed);
    if (!logs_) return st->Reset(kResetRefused);
    auto n = logs_->serve(s);
    if (!n) {
      base::Logf("halvik:logs: {}", n.error());
      st->Reset(kResetRefused);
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
    if (body.size() + *n > kMaxNamedBody) return st->Reset(kResetRefused);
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
  if (r.isReset) return st->Reset(r.reset);
  s.Write(std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
  st->CloseWrite();
  st->Close();
}

}  // namespace halvik::server
