// The server's part in the accounts it shares with other servers: the bytes its sessions
// carry, counted into the store in batches, and the revocations it picks up from there.
#include <set>

#include "base/base64url.h"
#include "base/log.h"
#include "server/server.h"

namespace halvik::server {

namespace {
int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool Server::pastVolume(const crypto::Key& client) {
  auto dev = db_->findDevice(client);
  if (!dev || dev->sub.empty()) return false;
  auto sub = db_->findSubscription(dev->sub);
  return sub && server::pastVolume(*sub);
}

void Server::countUsage(session::Session& s, sessionClient& client) {
  const session::Stats st = s.Stats();
  std::lock_guard lk(client.usageMu);  // one count of a session at a time, so none is lost or doubled
  if (st.BytesRecv < client.countedIn || st.BytesSent < client.countedOut) return;
  const uint64_t in = st.BytesRecv - client.countedIn, out = st.BytesSent - client.countedOut;
  if (in + out == 0) return;
  if (base::Error err = db_->addUsage(client.state.key, int64_t(in + out), unixSeconds())) {
    base::Logf("usage of client key {}: {}", base::EncodeBase64URL(client.state.key), err);
    return;  // counted with the next batch
  }
  metrics_.bytes(client.transport, in, out);
  client.countedIn = st.BytesRecv;
  client.countedOut = st.BytesSent;
  if (!client.noVolume && pastVolume(client.state.key)) client.noVolume = true;
}

void Server::countAllUsage() {
  std::vector<std::pair<std::shared_ptr<session::Session>, std::shared_ptr<sessionClient>>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : sessions_)
      if (e.account) live.emplace_back(e.s, e.account);
  }
  for (auto& [s, client] : live) countUsage(*s, *client);
}

void Server::closeRevoked() {
  auto keys = db_->revokedAfter(revokedMark_);
  if (!keys) {
    base::Logf("revocations: {}", keys.error());
    return;
  }
  if (keys->empty()) return;
  const std::set<crypto::Key> revoked(keys->begin(), keys->end());
  std::vector<std::shared_ptr<session::Session>> closing;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : sessions_)
      if (revoked.count(e.client)) closing.push_back(e.s);
  }
  for (auto& s : closing) {
    base::Logf("session of client key {}: revoked, closed", base::EncodeBase64URL(s->ClientKey()));
    s->Close();
  }
}

}  // namespace halvik::server
