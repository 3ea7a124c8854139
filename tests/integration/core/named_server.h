// An in-process halvik-server on loopback UDP for the named-request tests: registration on
// (an operator key), one listed client key, places "de" and "nl", and client sessions of it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/rand.h"
#include "crypto/keys.h"
#include "server/server.h"
#include "session/race.h"
#include "token/issue.h"
#include "transport/transport.h"

namespace halvik::core::testing {

inline crypto::KeyPair randomKeyPair() {
  std::array<uint8_t, 32> priv{};
  base::SecureRandom(priv);
  return *crypto::KeyPairFromPrivate(priv);
}

struct namedServer {
  // tune adjusts the config before the server starts.
  template <class F>
  explicit namedServer(F tune) {
    cfg.udp = {"127.0.0.1:0"};
    cfg.key = randomKeyPair();
    cfg.operatorKey = *token::NewSigningKey();
    listed = randomKeyPair();
    cfg.allow = {listed.Public};
    cfg.places = {"de", "nl"};
    cfg.version = "3.1.4";
    cfg.emergency = "halvik://emergency";
    tune(cfg);
    auto s = server::Server::Start(cfg);
    if (s.ok()) srv = std::move(*s);
    else startErr = s.error().text();
  }
  namedServer() : namedServer([](server::ServerConfig&) {}) {}
  ~namedServer() {
    if (srv) srv->Stop();
  }

  std::vector<session::Dial> dials() const {
    auto d = std::make_shared<transport::UDP>();
    d->Addr = srv->UDPAddrs().at(0);
    return {{d, "udp"}};
  }

  // A new session of client.
  base::Result<std::shared_ptr<session::Session>> connect(const crypto::KeyPair& client) const {
    session::Config sc;
    sc.HandshakeTimeout = std::chrono::seconds(5);
    return session::ClientMulti(base::Context::Background(), dials(), cfg.key.Public, client, sc);
  }

  server::ServerConfig cfg;
  crypto::KeyPair listed;
  std::unique_ptr<server::Server> srv;
  std::string startErr;
};

// Closes a session and waits for its tasks when the scope ends.
struct sessionCloser {
  std::shared_ptr<session::Session> s;
  ~sessionCloser() {
    if (!s) return;
    s->Close();
    s->waitTasks();
  }
};

}  // namespace halvik::core::testing
