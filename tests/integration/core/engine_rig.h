// An Engine against the session tests' in-process server: connection configs for it (or for
// an address that refuses or never answers) and the engine's events as they were recorded.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../session/test_server.h"
#include "base/base64url.h"
#include "base/socket.h"
#include "core/engine.h"
#include "engine_probe.h"
#include "support/slowdown.h"

namespace halvik::core {

namespace testing {

using namespace std::chrono_literals;
using session::testing::testServer;
using session::testing::waitFor;
inline constexpr int kSlow = halvik::testing::kSlowdown;

inline crypto::KeyPair randomKeys() {
  std::array<uint8_t, 32> priv{};
  base::SecureRandom(priv);
  return *crypto::KeyPairFromPrivate(priv);
}

// A version-1 config for a server at addr with the given keys.
inline core::Config configFor(const std::string& addr, const crypto::Key& serverPub,
                              const crypto::KeyPair& client, const std::string& transports = "tcp") {
  core::Config c;
  c.V = 1;
  c.Name = "test";
  c.Server = addr;
  c.ServerPub = base::EncodeBase64URL(serverPub);
  c.Key = base::EncodeBase64URL(client.Private);
  c.Transports = transports;
  return c;
}

// A loopback address where nothing listens: every dial is refused at once.
inline std::string refusingAddr() {
  auto l = base::ListenTCP("127.0.0.1:0");
  std::string addr = l->Addr();
  l->Close();
  return addr;
}

// A listener that never accepts: connections complete in the kernel and then hear nothing.
struct blackHole {
  base::Listener l = std::move(*base::ListenTCP("127.0.0.1:0"));
  std::string addr() const { return l.Addr(); }
};

struct recorded {
  std::string kind;
  telemetry::Fields fields;
  base::Time at;
};

// Every event an engine recorded, in order.
class eventLog {
 public:
  std::function<void(const std::string&, const telemetry::Fields&)> sink() {
    return [this](const std::string& kind, const telemetry::Fields& f) {
      std::lock_guard lk(mu_);
      all_.push_back({kind, f, base::Now()});
    };
  }
  std::vector<recorded> of(const std::string& kind) {
    std::lock_guard lk(mu_);
    std::vector<recorded> out;
    for (const auto& r : all_)
      if (r.kind == kind) out.push_back(r);
    return out;
  }
  size_t count(const std::string& kind) { return of(kind).size(); }
  // Waits until at least n events of kind were recorded.
  bool await(const std::string& kind, size_t n, base::Duration limit) {
    return waitFor([&] { return count(kind) >= n; }, limit * kSlow);
  }

 private:
  std::mutex mu_;
  std::vector<recorded> all_;
};

// Options for a test engine: events into log, quick periods kept at their defaults.
inline Options optionsFor(core::Config c, eventLog& log) {
  Options o;
  o.Config = std::move(c);
  o.OnEvent = log.sink();
  return o;
}

// Sends text on a stream of the echo service and reads it back.
inline std::string echo(session::Stream& st, const std::string& text) {
  if (st.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).err)
    return "<write failed>";
  std::string back;
  std::vector<uint8_t> buf(256);
  while (back.size() < text.size()) {
    auto r = st.Read(buf);
    if (r.n == 0) return "<" + r.err.text() + ">";
    back.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
  return back;
}

// Names of the process's threads.
inline std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(in, n);
    names.push_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace testing
}  // namespace halvik::core
