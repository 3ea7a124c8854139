// Test access to an engine's inner state, and an engine of a test server's client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/base64url.h"
#include "core/engine.h"
#include "named_server.h"

namespace halvik::core {

struct engineProbe {
  static std::shared_ptr<session::Session> current(Engine& e) {
    std::lock_guard lk(e.mu);
    return e.cur;
  }
  static bool noV6(Engine& e) { return e.noV6.load(); }
  static int64_t dialV(Engine& e) {
    std::lock_guard lk(e.mu);
    return e.dialV;
  }
  static std::string state(Engine& e) {
    std::lock_guard lk(e.mu);
    return e.state;
  }
  static base::Result<std::shared_ptr<session::Session>> session(Engine& e, base::Duration d) {
    return e.session(d);
  }
  // One statistics event's fields, as the statistics task takes them.
  static telemetry::Fields statsFields(Engine& e) { return e.statsFields(); }
  static int64_t openFail(Engine& e) { return e.openFail.load(); }
  static std::string app(Engine& e) {
    std::lock_guard lk(e.mu);
    return e.app;
  }
  // Waits up to limit for a current session other than not; null when none came.
  static std::shared_ptr<session::Session> waitSession(Engine& e, base::Duration limit,
                                                       const std::shared_ptr<session::Session>& not_ = nullptr) {
    const base::Time until = base::Now() + limit;
    for (;;) {
      auto s = current(e);
      if (s && s != not_ && !s->Done().IsSet()) return s;
      if (base::Now() > until) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

namespace testing {

// A version-1 config that dials srv over UDP with client's key.
inline core::Config configFor(const namedServer& srv, const crypto::KeyPair& client) {
  core::Config c;
  c.V = 1;
  c.Name = "test";
  c.Server = srv.srv->UDPAddrs().at(0);
  c.ServerPub = base::EncodeBase64URL(srv.cfg.key.Public);
  c.Key = base::EncodeBase64URL(client.Private);
  c.Transports = "udp";
  return c;
}

// Stops the engine when the scope ends.
struct engineStopper {
  std::shared_ptr<Engine> e;
  ~engineStopper() {
    if (e) e->Stop();
  }
};

}  // namespace testing
}  // namespace halvik::core
