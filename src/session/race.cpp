#include "session/race.h"

#include <map>

#include "base/detached_thread.h"
#include "base/queue.h"
#include "base/select.h"
#include "base/waitgroup.h"
#include "crypto/thread_state.h"
#include "session/client_start.h"
#include "session/jitter.h"
#include "wire/frame.h"

namespace halvik::session {

using base::Error;

const Error errNoTransports = base::New("no transports");
const Error errRefusedNewSession = base::New("server refused a new session");

namespace {

struct attempt {
  size_t index = 0;  // flow number, or dial index
  base::Result<handshakeResult> res = base::Result<handshakeResult>(base::ErrCanceled);
};

using attemptQueue = base::Queue<attempt>;

// Every task of past races (flows, clean-ups) runs detached but counted, so that a process can
// wait for them before it exits (waitRaceTasks).
base::WaitGroup& raceTasks() {
  static base::WaitGroup* wg = new base::WaitGroup;  // usable by a task until the process ends
  return *wg;
}

// The error, and fn not run, when the system has no thread for it.
template <class F>
Error spawnRaceTask(F fn) {
  raceTasks().Add();
  Error err = base::StartDetached([fn = std::move(fn)]() mutable {
    {
      F run = std::move(fn);
      run();
    }  // what the task holds goes while it is still counted
    // A waiter may let the process exit before this thread's own exit would.
    crypto::ReleaseThreadState();
    raceTasks().Done();
  });
  if (err) raceTasks().Done();
  return err;
}

bool isCancellation(const Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrContextDeadline) ||
         base::Is(err, base::ErrDeadlineExceeded);
}

// Receives count more attempts from q in a task of its own and closes each success: with
// closeUnused when the attempts asked for a new session, plainly otherwise.
void drainAttempts(std::shared_ptr<attemptQueue> q, size_t count, base::Duration grace,
                   base::CancelFunc cancelFlows, bool askedNew, const base::Context& stop) {
  Error err = spawnRaceTask([q, count, grace, cancelFlows, askedNew, stop] {
    if (grace > base::Duration(0) && count > 0) (void)base::Sleep(stop, grace);
    if (cancelFlows) cancelFlows();
    for (size_t i = 0; i < count; ++i) {
      auto a = q->Pop();
      if (!a) return;
      if (!a->res.ok()) continue;
      auto& won = *a->res;
      if (askedNew) closeUnused(*won.conn, won.keys);
      else won.conn->Close();
    }
  });
  if (!err) return;
  // Without the task the flows end at once, and what they still bring is dropped: each
  // connection closes as its attempt goes.
  if (cancelFlows) cancelFlows();
  q->Close();
}

}  // namespace

void waitRaceTasks() { raceTasks().Wait(); }

void closeUnused(transport::Conn& conn, const crypto::Keys& keys) {
  wire::Frame bye;
  bye.Type = wire::Type::Close;
  bye.Code = 0;
  bye.Reason = "unused";
  std::vector<uint8_t> payload;
  wire::Append(payload, bye);
  std::vector<uint8_t> packet;
  keys.Seal(packet, 0, payload);
  (void)conn.WritePacket(packet);
  conn.Close();
}

base::Result<handshakeResult> raceHandshake(const base::Context& ctx,
                                            std::shared_ptr<const transport::Dialer> dialer,
                                            const crypto::Key& serverPub,
                                            const crypto::KeyPair& client, const hello& h,
                                            const Config& cfg, const raceSchedule& schedule) {
  const Config c = cfg.withDefaults();
  auto* racer = dynamic_cast<const transport::Racer*>(dialer.get());
  if (!racer || racer->Flows() <= 1)
    return clientHandshake(ctx, *dialer, serverPub, client, h, c, schedule.stop);
  const size_t flows = static_cast<size_t>(racer->Flows());

  auto raceScope = base::WithTimeout(ctx, c.HandshakeTimeout);
  const base::Context raceCtx = raceScope.first;
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } raceGuard{raceScope.second};
  // Flows outlive the race's cancellation: only their own limit, the clean-up or the caller's
  // stop ends them.
  auto flowScope = base::WithTimeout(schedule.stop, c.HandshakeTimeout);
  const base::Context flowCtx = flowScope.first;
  const base::CancelFunc flowCancel = flowScope.second;
  auto results = std::make_shared<attemptQueue>(1);
  std::map<size_t, base::CancelFunc> inFlight;
  size_t started = 0, received = 0;

  auto startFlow = [&] {
    const size_t n = started++;
    auto child = base::WithCancel(flowCtx);
    const base::Context fctx = child.first;
    inFlight[n] = child.second;
    Error err = spawnRaceTask([results, fctx, dialer, serverPub, client, h, c, n, stop = schedule.stop] {
      results->Push(attempt{n, clientHandshake(fctx, *dialer, serverPub, client, h, c, stop)});
    });
    if (err) {  // a flow that never started brings no attempt
      --started;
      inFlight.erase(n);
      child.second();
    }
    return err;
  };
  auto cleanUp = [&](base::Duration grace) {
    drainAttempts(results, started - received, grace, flowCancel, h.mode == modeNew, schedule.stop);
  };

  if (Error err = startFlow()) {
    cleanUp(base::Duration(0));
    return err;
  }
  base::Time timerAt = base::Now() + jitter(schedule.spacing);
  for (;;) {
    int which = base::Select({raceCtx.Done(), results->Readable()}, timerAt);
    if (which == 0) {
      cleanUp(schedule.grace);
      return base::Errorf("handshake: no reply on {} flows: {}", started, raceCtx.Err());
    }
    if (which < 0) {
      if (inFlight.size() >= flows) {
        inFlight.begin()->second();
        inFlight.erase(inFlight.begin());
      }
      if (Error err = startFlow()) {
        cleanUp(base::Duration(0));
        return err;
      }
      timerAt = base::Now() + jitter(started < flows ? schedule.spacing : schedule.replace);
      continue;
    }
    auto a = results->TryPop();
    if (!a) continue;
    ++received;
    if (auto it = inFlight.find(a->index); it != inFlight.end()) {
      it->second();
      inFlight.erase(it);
    }
    if (!a->res.ok()) {
      if (isCancellation(a->res.error())) continue;
      cleanUp(base::Duration(0));
      return a->res.error();
    }
    cleanUp(schedule.grace);
    return std::move(a->res);
  }
}

base::Result<std::shared_ptr<Session>> ClientMulti(const base::Context& ctx,
                                                   const std::vector<Dial>& dials,
                                                   const crypto::Key& serverPub,
                                                   const crypto::KeyPair& client, const Config& cfg,
                                                   const raceSchedule& schedule) {
  if (dials.empty()) return errNoTransports;
  const Config c = cfg.withDefaults();
  auto scope = base::WithCancel(ctx);
  const base::Context mctx = scope.first;
  const base::CancelFunc mcancel = scope.second;
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } guard{mcancel};

  hello h;
  h.mode = modeNew;
  h.window = c.StreamWindow;
  auto results = std::make_shared<attemptQueue>(dials.size());
  for (size_t i = 0; i < dials.size(); ++i) {
    Error err = spawnRaceTask([results, mctx, dialer = dials[i].dialer, serverPub, client, h, c, schedule, i] {
      results->Push(attempt{i, raceHandshake(mctx, dialer, serverPub, client, h, c, schedule)});
    });
    if (err) results->Push(attempt{i, err});  // room for every dial's attempt
  }

  std::vector<Error> failures;
  for (size_t got = 0; got < dials.size();) {
    // A caller that gives up is answered at once. Handshakes are never cut: those still under
    // way finish in the background, and a late winner is told that its session is unused. At
    // the caller's deadline the attempts end too, each with its own error.
    if (base::Select({ctx.Done(), results->Readable()}) == 0 &&
        base::Is(ctx.Err(), base::ErrCanceled)) {
      drainAttempts(results, dials.size() - got, base::Duration(0), nullptr, true, schedule.stop);
      return ctx.Err();
    }
    auto a = results->Pop();
    if (!a) break;
    ++got;
    const std::string& label = dials[a->index].Label;
    if (!a->res.ok()) {
      failures.push_back(base::Errorf("{}: {}", label, a->res.error()));
      continue;
    }
    handshakeResult& won = *a->res;
    if (won.server.mode != modeNew) {
      won.conn->Close();
      failures.push_back(base::Errorf("{}: {}", label, errRefusedNewSession));
      continue;
    }
    mcancel();
    drainAttempts(results, dials.size() - got, base::Duration(0), nullptr, true, schedule.stop);
    return startClientSession(std::move(won), a->index, dials, client, serverPub, c);
  }
  return base::Join(std::move(failures));
}

}  // namespace halvik::session
