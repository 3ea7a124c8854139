// The session keeper: dial rounds with randomised back-off, the session while it lasts, and
// the bookkeeping of the current session.
#include <algorithm>

#include "base/rand.h"
#include "base/thread_name.h"
#include "core/engine.h"
#include "session/race.h"

namespace halvik::core {

namespace {

int64_t millisSince(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - t).count();
}

}  // namespace

base::Duration Engine::backoff(int failures) const {
  const int64_t units = std::min<int64_t>(int64_t{1} << std::min(failures, 5), 15);
  const int64_t base = units * o.Timing.BackoffUnit.count();
  return base::Duration(base / 2 + static_cast<int64_t>(base::FastRandN(static_cast<uint64_t>(base))));
}

void Engine::keep() {
  base::NameThread("halvik-keep");
  int failures = 0;
  // Closes an ended session's tasks off the keeper's path; inline once the engine stops.
  auto reap = [this](std::shared_ptr<halvik::session::Session> s) {
    if (!spawn([s] { s->waitTasks(); })) s->waitTasks();
  };
  for (;;) {
    const base::Time start = base::Now();
    auto [attempt, fire] = base::WithCancel(ctx);
    std::vector<halvik::session::Dial> list;
    int64_t version = 0;
    {
      std::lock_guard lk(mu);
      list = dials;
      version = dialV;
      abort = fire;
    }
    halvik::session::raceSchedule schedule;
    schedule.stop = ctx;  // Stop waits for the race's tasks: they end with the engine
    auto r = halvik::session::ClientMulti(attempt, list, spub, static_, scfg, schedule);
    const bool aborted = attempt.Done().IsSet();
    fire();
    if (ctx.Done().IsSet()) {
      if (r) {
        (*r)->Close();
        (*r)->waitTasks();
      }
      return;
    }
    if (!r) {
      if (aborted) continue;
      setErr(r.error());
      ++failures;
      event("connect_fail",
            {{"ms", millisSince(start)}, {"err", r.error().text()}, {"count", failures}});
      if (base::Select({ctx.Done(), redial.Ready()}, base::Now() + backoff(failures)) == 0) return;
      continue;
    }

    std::shared_ptr<halvik::session::Session> s = *r;
    std::string placeSent;
    {
      // Stop closes only the current session; this one is not current yet.
      base::AfterFuncHandle closeOnStop = base::AfterFunc(ctx, [s] { s->Close(); });
      placeSent = sendPlace(s);
    }
    if (!setSession(s, version, placeSent)) {
      s->Close();
      if (ctx.Done().IsSet()) {
        s->waitTasks();
        return;
      }
      reap(s);
      continue;
    }
    event("session_up", {{"ms", millisSince(start)}, {"paths", s->NumPaths()}});
    kickUpload();
    const base::Time up = base::Now();
    if (base::Select({ctx.Done(), s->Done().Waitable()}) == 0) {
      s->Close();
      return;  // Stop waits for the current session's tasks
    }
    telemetry::Fields down = {
        {"dur_s", std::chrono::duration_cast<std::chrono::seconds>(base::Now() - up).count()}};
    if (base::Error e = s->Err()) down["err"] = e.text();
    event("session_down", std::move(down));
    lost(s);
    failures = 0;
    reap(s);
  }
}

bool Engine::setSession(const std::shared_ptr<halvik::session::Session>& s, int64_t version,
                        const std::string& placeSent) {
  std::lock_guard lk(mu);
  // A stopped engine takes no session; one asked for a place that has changed since is
  // replaced at once.
  if (ctx.Done().IsSet() || placeSent != o.Place) return false;
  cur = s;
  state = "on";
  since = std::chrono::system_clock::now();
  err.clear();
  ready->up.Set();
  if (dialV != version) s->SetDials(dials);
  return true;
}

void Engine::lost(const std::shared_ptr<halvik::session::Session>& s) {
  std::lock_guard lk(mu);
  if (cur != s) return;
  cur.reset();
  auto old = std::exchange(ready, std::make_shared<readySignal>());
  old->replaced.Set();
  if (ctx.Done().IsSet()) return;  // Stop has set "off"
  state = "reconnecting";
  since = std::chrono::system_clock::now();
  if (base::Error e = s->Err()) err = e.text();
}

}  // namespace halvik::core
