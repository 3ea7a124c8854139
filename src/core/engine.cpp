// The Engine's lifetime and what its callers ask of it: start, stop, status, new configs,
// network changes, stream opens and reports.
#include "core/engine.h"

#include <utility>

#include "base/thread_name.h"
#include "crypto/keys.h"
#include "session/race.h"
#include "tun/stack.h"
#include "session/errors.h"

namespace halvik::core {

namespace {

const base::Error errNoSession = base::New("no session");
const base::Error errKeyChanged = base::New("config: new server or client key; reconnect");

// The config as dialled: the fake-SNI option, when given, replaces the config's own.
core::Config withFake(core::Config c, const std::optional<transport::Fake>& fake) {
  if (fake) {
    c.FakeSNI = fake->SNI;
    c.FakeTTL = fake->TTL;
  }
  return c;
}

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::OrderedJSON Status::JSON() const {
  base::OrderedJSON j = base::OrderedJSON::object();
  j["state"] = State;
  j["since"] = Since;
  j["name"] = Name;
  if (Paths) {
    j["paths"] = base::OrderedJSON::array();
    for (const PathStatus& p : *Paths) j["paths"].push_back({{"t", p.Transport}, {"rtt", p.RTT}});
  } else {
    j["paths"] = nullptr;
  }
  j["up"] = Up;
  j["down"] = Down;
  if (!Err.empty()) j["err"] = Err;
  return j;
}

Engine::Engine(token, Options opts) : o(std::move(opts)) {}

Engine::~Engine() {
  // Every task holds a reference: the last one may be the thread running this.
  for (std::thread& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

base::Result<std::shared_ptr<Engine>> Start(Options o) {
  if (!o.Logf) o.Logf = [](const std::string&) {};
  const core::Config dialled = withFake(o.Config, o.Fake);
  const std::string transports = o.Transports.empty() ? dialled.Transports : o.Transports;
  auto list = dialled.dials(transports);
  if (!list) return list.error();
  auto spub = crypto::DecodeKey(dialled.ServerPub);
  if (!spub) return base::Errorf("config: server key: {}", spub.error());
  auto priv = crypto::DecodeKey(dialled.Key);
  if (!priv) return base::Errorf("config: client key: {}", priv.error());
  auto pair = crypto::KeyPairFromPrivate(*priv);
  if (!pair) return pair.error();

  auto e = std::make_shared<Engine>(Engine::token{}, std::move(o));
  e->dials = std::move(*list);
  e->static_ = *pair;
  e->spub = *spub;
  std::tie(e->ctx, e->cancel) = base::WithCancel(base::Context::Background());
  e->since = std::chrono::system_clock::now();
  e->openTelemetry();
  e->scfg.Logf = e->o.Logf;
  std::weak_ptr<Engine> weak = e;
  e->scfg.OnPath = [weak](const std::string& label, bool up, const base::Error& err) {
    if (auto self = weak.lock()) self->onPath(label, up, err);
  };
  e->event("start", {{"transports", transports}});
  e->catchCrashes();
  e->spawn([e] { e->keep(); });
  e->spawn([e] { e->statsLoop(); });
  e->spawn([e] { e->uploadLoop(); });
  return e;
}

bool Engine::spawn(std::function<void()> fn) {
  std::lock_guard lk(tasksMu);
  if (stopping) return false;
  wg.Add(1);
  threads.emplace_back([self = shared_from_this(), fn = std::move(fn)] {
    base::NameThread("halvik-engine");
    fn();
    self->wg.Done();
  });
  return true;
}

void Engine::Stop() {
  std::call_once(stopOnce, [this] { stopTasks(); });
}

void Engine::stopTasks() {
  event("stop", {});
  cancel();
  std::shared_ptr<halvik::tun::Stack> bridge;
  std::shared_ptr<halvik::session::Session> s;
  {
    std::lock_guard lk(mu);
    bridge = tun;
    s = cur;
    state = "off";
    since = std::chrono::system_clock::now();
  }
  if (bridge) bridge->Close();
  if (s) s->Close();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(tasksMu);
    stopping = true;
    ts.swap(threads);
  }
  for (std::thread& t : ts) t.join();
  if (s) s->waitTasks();
  halvik::session::waitRaceTasks();
}

core::Status Engine::Status() {
  core::Status st;
  std::shared_ptr<halvik::session::Session> s;
  {
    std::lock_guard lk(mu);
    st.State = state;
    st.Since = unixMillis(since);
    st.Name = o.Config.Name;
    st.Err = err;
    s = cur;
  }
  if (s) {
    halvik::session::Stats stats = s->Stats();
    st.Up = stats.BytesSent;
    st.Down = stats.BytesRecv;
    if (!stats.Paths.empty()) {
      st.Paths.emplace();
      for (const auto& p : stats.Paths)
        st.Paths->push_back({p.Label, p.SmoothedRTT.count() / 1'000'000});
    }
  }
  if (st.State == "on" && !st.Paths) st.State = "reconnecting";
  return st;
}

base::Error Engine::UpdateConfig(const core::Config& next) {
  size_t count = 0;
  uint64_t serial = 0;
  {
    std::lock_guard lk(mu);
    if (next.ServerPub != o.Config.ServerPub || next.Key != o.Config.Key) return errKeyChanged;
    const core::Config dialled = withFake(next, o.Fake);
    auto list = dialled.dials(o.Transports.empty() ? dialled.Transports : o.Transports);
    if (!list) return list.error();
    o.Config = o.Fake ? dialled : next;
    dials = std::move(*list);
    ++dialV;
    count = dials.size();
    serial = next.Serial();
    if (cur) {
      cur->SetDials(dials);
    } else if (abort) {
      abort();
    }
  }
  redial.Put();
  event("config_update", {{"serial", serial}, {"dials", count}});
  return {};
}

void Engine::NetworkChanged() {
  std::shared_ptr<halvik::session::Session> s;
  {
    std::lock_guard lk(mu);
    s = cur;
  }
  redial.Put();
  if (s) s->Kick();
}

base::Result<std::shared_ptr<halvik::session::Session>> Engine::session(base::Duration timeout) {
  const base::Time deadline = base::Now() + timeout;
  for (;;) {
    std::shared_ptr<halvik::session::Session> s;
    std::shared_ptr<readySignal> wait;
    {
      std::lock_guard lk(mu);
      s = cur;
      wait = ready;
    }
    if (s && !s->Err()) return s;
    if (ctx.Done().IsSet()) return halvik::session::errSessionClosed;
    if (base::Now() >= deadline) return errNoSession;
    // The current session ended but lost has not replaced it yet: wait for the fresh signal.
    const base::Event& next = wait->up.IsSet() ? wait->replaced : wait->up;
    base::Select({ctx.Done(), next.Waitable()}, deadline);
  }
}

base::Result<std::shared_ptr<halvik::session::Stream>> Engine::Dial(const std::string& dest) {
  auto s = session(o.Timing.SessionWait);
  if (!s) {
    openFail.fetch_add(1);
    return s.error();
  }
  auto st = (*s)->OpenStream(dest);
  if (!st) openFail.fetch_add(1);
  return st;
}

void Engine::Report(const std::string& note) {
  event("report", {{"note", note}});
  kickUpload();
}

void Engine::onPath(const std::string& label, bool up, const base::Error& e) {
  if (up) {
    event("path_up", {{"transport", label}});
    return;
  }
  telemetry::Fields f = {{"transport", label}};
  if (e) f["err"] = e.text();
  event("path_down", std::move(f));
}

void Engine::setErr(const base::Error& e) {
  std::lock_guard lk(mu);
  err = e.text();
}

}  // namespace halvik::core
