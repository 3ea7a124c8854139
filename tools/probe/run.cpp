#include "run.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/detached_thread.h"
#include "base/keys.h"
#include "base/queue.h"
#include "core/config.h"
#include "crypto/keys.h"
#include "session/race.h"

namespace halvik::probe {

using base::Error;

namespace {

struct pathEvent {
  std::string label;
  bool up = false;
  std::string err;
};

// Prints events in the text or the JSON line form.
class printer {
 public:
  printer(std::FILE* out, bool json) : out_(out), json_(json) {}
  void path(const pathEvent& e, base::Duration rtt) {
    const double ms = std::chrono::duration<double, std::milli>(rtt).count();
    if (json_) {
      nlohmann::json j = {{"event", e.up ? "path_up" : "path_down"}, {"label", e.label}, {"rtt_ms", ms}};
      if (!e.up) j["err"] = e.err;
      line(j.dump());
    } else if (e.up) {
      line(fmt::format("path up {} rtt {:.3f} ms", e.label, ms));
    } else {
      line(fmt::format("path down {} rtt {:.3f} ms: {}", e.label, ms, e.err));
    }
  }
  // A path still up at the end of the run, with its RTT after the run's traffic.
  void summary(const std::string& label, base::Duration rtt) {
    const double ms = std::chrono::duration<double, std::milli>(rtt).count();
    if (json_) line(nlohmann::json{{"event", "path"}, {"label", label}, {"rtt_ms", ms}}.dump());
    else line(fmt::format("path {} rtt {:.3f} ms", label, ms));
  }
  void event(const char* name, const std::string& detail = {}) {
    if (json_) {
      nlohmann::json j = {{"event", name}};
      if (!detail.empty()) j["detail"] = detail;
      line(j.dump());
    } else {
      line(detail.empty() ? std::string(name) : fmt::format("{} {}", name, detail));
    }
  }
  void error(const Error& err) {
    if (json_) line(nlohmann::json{{"event", "error"}, {"err", err.text()}}.dump());
  }

 private:
  void line(const std::string& l) {
    std::fputs((l + "\n").c_str(), out_);
    std::fflush(out_);
  }
  std::FILE* out_;
  bool json_;
};

base::Duration rttOf(session::Session& s, const std::string& label) {
  for (const auto& p : s.Stats().Paths)
    if (p.Label == label) return p.SmoothedRTT;
  return base::Duration(0);
}

// Writes every byte to fd.
bool writeAll(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Relays in to the stream (half-closing at its end) and the stream to outFd until the server
// ends its side. The reader of in may stay blocked past the run, so it holds its own reference
// to the stream.
Error relay(const std::shared_ptr<session::Stream>& st, int in, int outFd) {
  Error started = base::StartDetached([st, in] {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (st->Write(std::span(buf).first(static_cast<size_t>(n))).err) return;
    }
    st->CloseWrite();
  });
  if (started) return base::Errorf("standard input: {}", started);
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto r = st->Read(buf);
    if (r.n > 0 && !writeAll(outFd, std::span(buf).first(r.n))) return base::New("standard output closed");
    if (r.n == 0) {
      if (base::Is(r.err, base::ErrEOF)) return {};
      return r.err;
    }
  }
}

// Cuts the race's leftover tasks (losing flows, the clean-up of late winners) short and waits
// for them: none may still run while the process exits.
struct raceTasksEnd {
  base::CancelFunc cut;
  ~raceTasksEnd() {
    cut();
    session::waitRaceTasks();
  }
};

}  // namespace

Error run(const options& o, std::FILE* out, int in, int outFd) {
  printer pr(out, o.json);
  auto fail = [&](Error err) {
    pr.error(err);
    return err;
  };
  auto cfg = core::ParseConfig(o.uri);
  if (!cfg) return fail(cfg.error());
  auto dials = cfg->dials(o.transports.empty() ? cfg->Transports : o.transports);
  if (!dials) return fail(dials.error());
  auto serverPub = base::DecodeKey(cfg->ServerPub);
  if (!serverPub) return fail(base::Errorf("server key: {}", serverPub.error()));
  auto priv = base::DecodeKey(cfg->Key);
  if (!priv) return fail(base::Errorf("client key: {}", priv.error()));
  auto client = crypto::KeyPairFromPrivate(*priv);
  if (!client) return fail(client.error());

  const base::Time deadline = base::Now() + o.timeout;
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  session::raceSchedule schedule;
  auto [raceStop, cutRace] = base::WithCancel(ctx);
  schedule.stop = raceStop;
  raceTasksEnd raceEnd{cutRace};
  auto events = std::make_shared<base::Queue<pathEvent>>(256);
  session::Config scfg;
  scfg.OnPath = [events](const std::string& label, bool up, const Error& err) {
    events->TryPush(pathEvent{label, up, up ? std::string() : err.text()});
  };
  auto s = session::ClientMulti(ctx, *dials, *serverPub, *client, scfg, schedule);
  if (!s) return fail(s.error());
  pr.event("session_up");

  // Path events on a task of their own, each with the path's smoothed RTT once it has one.
  std::shared_ptr<session::Session> sess = *s;
  std::thread printerTask([events, sess, &pr] {
    while (auto e = events->Pop()) {
      base::Duration rtt = rttOf(*sess, e->label);
      for (int i = 0; e->up && rtt.count() == 0 && i < 25; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rtt = rttOf(*sess, e->label);
      }
      pr.path(*e, rtt);
    }
  });
  auto finish = [&](Error err) {
    for (const auto& p : sess->Stats().Paths) pr.summary(p.Label, p.SmoothedRTT);
    sess->Close();
    sess->waitTasks();  // no task of the session may still run while the process exits
    events->Close();
    printerTask.join();
    if (err) pr.error(err);
    return err;
  };

  if (!o.dest) {
    // Give the other transports a moment to join, then report what is up.
    const base::Time until = std::min(deadline, base::Now() + std::chrono::seconds(2));
    while (base::Now() < until && sess->NumPaths() < static_cast<int>(dials->size()))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return finish({});
  }
  auto st = sess->OpenStream(*o.dest);
  if (!st) return finish(st.error());
  Error result;
  base::Event done;
  std::thread watchdog([&] {
    if (base::Select({done.Waitable()}, deadline) < 0) (*st)->Reset(0);
  });
  result = relay(*st, in, outFd);
  done.Set();
  watchdog.join();
  if (result && base::Now() >= deadline) result = base::Errorf("timeout: {}", result);
  (*st)->Close();
  return finish(result);
}

}  // namespace halvik::probe
