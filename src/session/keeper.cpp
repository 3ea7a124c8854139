// Keepers: one task per configured dial that keeps one path over it alive by joining the
// session again whenever that path is lost; and the dial-list operations around them.
#include <algorithm>
#include <mutex>
#include <set>

#include "base/select.h"
#include "session/dial_key.h"
#include "session/errors.h"
#include "session/jitter.h"
#include "session/join_timing.h"
#include "session/session.h"

namespace halvik::session {

using namespace std::chrono_literals;
using base::Duration;
using base::Error;

namespace {
constexpr int kMaxAttempts = 3;
constexpr Duration kRetire = 200ms;
constexpr Duration kRejoinPause = 1s;
const Error errNotClient = base::New("SetDials: not a client session");
const Error errNoDials = base::New("SetDials: no dials");
}  // namespace

void Session::startKeeperLocked(std::shared_ptr<const transport::Dialer> dialer, const std::string& label,
                                std::shared_ptr<path> p) {
  std::string key = dialKey(*dialer, label);
  if (keepers_.count(key)) return;
  auto stop = std::make_shared<base::Event>();
  keepers_[key] = stop;
  spawn([this, dialer, label, p, stop] { keep(dialer, label, p, stop); });
}

void Session::startKeeper(std::shared_ptr<const transport::Dialer> dialer, const std::string& label,
                          std::shared_ptr<path> p) {
  std::lock_guard lk(keepMu_);
  startKeeperLocked(std::move(dialer), label, std::move(p));
}

Error Session::SetDials(const std::vector<Dial>& dials) {
  if (!isClient_) return errNotClient;
  if (dials.empty()) return errNoDials;
  std::lock_guard lk(keepMu_);
  std::set<std::string> keys;
  for (const auto& d : dials) keys.insert(dialKey(*d.dialer, d.Label));
  for (auto it = keepers_.begin(); it != keepers_.end();) {
    if (keys.count(it->first)) {
      ++it;
      continue;
    }
    it->second->Set();
    it = keepers_.erase(it);
  }
  for (const auto& d : dials) startKeeperLocked(d.dialer, d.Label, nullptr);
  return {};
}

void Session::keep(std::shared_ptr<const transport::Dialer> dialer, const std::string& label,
                   std::shared_ptr<path> p, std::shared_ptr<base::Event> stop) {
  Duration lastRTT{0};
  for (;;) {
    if (p) {
      int which = base::Select({*stop, done_, p->gone});
      if (which == 0) {
        retire(p);
        return;
      }
      // A path lost while the session is closing (the peer answering its CLOSE) is not joined.
      if (which == 1 || ending_.load()) return;
      std::lock_guard lk(mu_);
      if (p->rtt.hasSample) lastRTT = p->rtt.smoothed;
    }
    hello h;
    {
      std::lock_guard lk(mu_);
      h.window = cfg_.StreamWindow;
      h.mode = modeJoin;
      h.id = id_;
      h.secret = secret_;
      h.pathKeys = !cfg_.SharedPathKeys;
    }
    auto r = join(dialer, label, joinHandshakeLimit(lastRTT, cfg_.HandshakeTimeout), *stop, h);
    if (!r.ok()) return;
    if (r->server.mode != modeJoin) {
      r->conn->Close();
      closeWithError(errUnknownSession);
      return;
    }
    crypto::Keys keys = r->server.pathKeys ? r->keys : keys_;
    p = addPath(r->conn, keys, label, true, true);
    // A path that could not start (no thread for it) is joined again after a pause.
    if (!p && base::Select({*stop, done_}, base::Now() + jitter(kRejoinPause)) >= 0) return;
  }
}

base::Result<handshakeResult> Session::join(std::shared_ptr<const transport::Dialer> dialer,
                                            const std::string& label, Duration limit,
                                            const base::Event& stop, const hello& h) {
  using attemptResult = base::Result<handshakeResult>;
  auto results = std::make_shared<base::Queue<attemptResult>>(kMaxAttempts);
  crypto::KeyPair local;
  crypto::Key serverPub;
  {
    std::lock_guard lk(mu_);
    local = static_;
    serverPub = serverPub_;
  }
  Config attemptCfg = cfg_;
  attemptCfg.HandshakeTimeout = limit;
  int inFlight = 0;
  // An attempt without a thread fails alone; the timer tries again.
  auto attempt = [&] {
    if (ending_.load()) return;
    Error err = trySpawn([dialer, results, serverPub, local, h, attemptCfg, life = life_.first] {
      results->Push(clientHandshake(base::Context::Background(), *dialer, serverPub, local, h, attemptCfg, life));
    });
    if (err)
      logf("path {}: {}", label, err);
    else
      ++inFlight;
  };
  // Whatever way join returns, a task receives the attempts still in flight and closes the
  // connection of each success.
  struct drain {
    Session* s;
    std::shared_ptr<base::Queue<attemptResult>> q;
    int& n;
    ~drain() {
      if (n == 0) return;
      // Without a thread for this task the connections still close: with the queue, which
      // goes with the last attempt's task.
      (void)s->trySpawn([q = q, n = n] {
        for (int i = 0; i < n; ++i) {
          auto r = q->Pop();
          if (r && r->ok()) (*r)->conn->Close();
        }
      });
    }
  } drainer{this, results, inFlight};

  attempt();
  base::Time timer = base::Now() + jitter(1s);
  uint64_t seenKicks;
  std::shared_ptr<base::Event> kick;
  {
    std::lock_guard lk(mu_);
    seenKicks = kicks_;
    kick = kick_;
  }
  int failures = 0;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (kicks_ != seenKicks) {
        seenKicks = kicks_;
        if (inFlight < kMaxAttempts) attempt();
        timer = base::Now() + jitter(1s);
        failures = 0;
      }
      kick = kick_;
    }
    int which = base::Select({stop, done_, results->Readable(), *kick}, timer);
    switch (which) {
      case 0:
        return errEndpointDropped;
      case 1:
        return errSessionClosed;
      case 2: {
        auto r = results->TryPop();
        if (!r) break;
        --inFlight;
        if (r->ok()) return std::move(*r);
        logf("path {}: {}", label, r->error());
        ++failures;
        break;
      }
      case 3:
        break;  // the changed kick count is handled at the top
      default:  // the timer
        timer = base::Now() + jitter(joinRetryInterval(failures));
        if (inFlight < kMaxAttempts) attempt();
        break;
    }
  }
}

void Session::retire(std::shared_ptr<path> p) {
  spawn([this, p] {
    for (;;) {
      if (done_.IsSet() || p->gone.IsSet()) return;
      bool other;
      {
        std::lock_guard lk(mu_);
        other = std::any_of(paths_.begin(), paths_.end(), [&](const auto& q) { return q != p; });
      }
      if (other) {
        removePath(p, errEndpointDropped);
        return;
      }
      base::Select({done_, p->gone}, base::Now() + kRetire);
    }
  });
}

void Session::watch() {
  spawn([this] {
    while (!done_.WaitUntil(base::Now() + 1s)) {
      bool expired;
      {
        std::lock_guard lk(mu_);
        expired = !base::IsZero(detachedAt_) && base::Now() - detachedAt_ > cfg_.ResumeTimeout;
      }
      if (expired) {
        closeWithError(errNoResume);
        return;
      }
    }
  });
}

}  // namespace halvik::session
