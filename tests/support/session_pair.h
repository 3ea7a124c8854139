// A client and a server session joined by simulated paths and driven step by step on a
// simulated clock, with no task threads: each side's send step leaves its sealed packets in its
// paths' outgoing queues, the pair delays, drops or reorders them as the direction's shape
// says, hands each to the other side's onPacket at its arrival time, and moves the clock on to
// the earliest of the two sides' next rounds and the next arrival. A case runs in a fraction of
// its simulated time and takes the same course on every run.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/rand.h"
#include "session/errors.h"
#include "session/session.h"
#include "support/mem_conn.h"

namespace halvik::session::testing {

// One direction of a simulated path. A stream path carries every packet in order: it honours
// latency and rate, and a lossEvery of 1 (the connection stops carrying anything); the other
// impairments are for datagram paths.
struct linkShape {
  base::Duration latency = std::chrono::milliseconds(10);
  int64_t bytesPerSec = 0;  // the link's rate; 0: unlimited
  int lossEvery = 0;        // every n-th packet is lost (0: none, 1: all)
  int reorderEvery = 0;     // every n-th packet arrives reorderBy later than it would
  base::Duration reorderBy{0};
};

class sessionPair {
 public:
  // Timer jitter and padding draw from the calling thread's fast source, which starts from seed.
  explicit sessionPair(Config clientCfg = {.NoPadding = true}, Config serverCfg = {.NoPadding = true},
                       uint64_t seed = 1)
      : t0_(base::Now()), now_(t0_), keys_(keyPair(21)) {
    base::SeedFastRand(seed);
    clientCfg.OnPath = recorder("client");
    serverCfg.OnPath = recorder("server");
    side_[0].s = std::make_shared<Session>(keys_.first, true, 8 << 20, clientCfg, t0_);
    side_[1].s = std::make_shared<Session>(keys_.second, false, 8 << 20, serverCfg, t0_);
  }
  sessionPair(const sessionPair&) = delete;
  sessionPair& operator=(const sessionPair&) = delete;
  ~sessionPair() {
    for (auto& sd : side_) sd.s->closeWithError(base::New("test over"));
    for (auto& sd : side_) sd.s->waitTasks();
  }

  // A path between the two sides, labelled alike on both; up is the client-to-server direction.
  // A joined path counts as a resume on both sides.
  void addPath(const std::string& label, transport::Kind kind, linkShape up = {}, linkShape down = {},
               bool joined = false) {
    auto [c, s] = memConn::pipe(kind);
    auto& lp = links_.emplace_back();
    lp.label = label;
    lp.reliable = kind == transport::Kind::Stream;
    lp.dir[0].shape = up;
    lp.dir[1].shape = down;
    lp.end[1] = attach(side_[1].s, s, keys_.second, label, joined);
    lp.end[0] = attach(side_[0].s, c, keys_.first, label, joined);
  }
  // The shapes of a path from now on; packets on the way keep their arrival times.
  void reshape(const std::string& label, linkShape up, linkShape down) {
    for (auto& lp : links_)
      if (lp.label == label) {
        lp.dir[0].shape = up;
        lp.dir[1].shape = down;
      }
  }
  // Runs after every step, at the simulated time: the applications' reads and writes.
  void onStep(std::function<void()> f) { apps_.push_back(std::move(f)); }

  // Runs until done() holds, checked after every step, or until the clock has moved on by
  // limit; whether done() held.
  bool runUntil(const std::function<bool()>& done, base::Duration limit) {
    const base::Time until = now_ + limit;
    for (;;) {
      for (auto& sd : side_)
        if (sd.plan <= now_) step(sd);
      deliverDue();
      for (auto& app : apps_) app();
      closeDeadStreams();
      if (done()) return true;
      for (auto& sd : side_)
        if (sd.s->wake().TryTake()) sd.plan = now_;
      base::Time next = std::min(side_[0].plan, side_[1].plan);
      if (!onTheWay_.empty()) next = std::min(next, std::get<0>(onTheWay_.begin()->first));
      if (next > until) return false;
      // A round that plans itself for now again makes no progress on a clock that stays.
      now_ = std::max(next, now_ + kTick);
      ++steps_;
    }
  }
  void runFor(base::Duration d) {
    runUntil([] { return false; }, d);
  }

  Session& client() { return *side_[0].s; }
  Session& server() { return *side_[1].s; }
  base::Time now() const { return now_; }
  base::Duration elapsed() const { return now_ - t0_; }
  // Path changes in order: "client: one up", "server: two down: path silent".
  const std::vector<std::string>& events() const { return events_; }
  // Packets a path has delivered so far in one direction (0: up, 1: down).
  uint64_t carried(const std::string& label, int dir) const {
    uint64_t n = 0;
    for (const auto& lp : links_)
      if (lp.label == label) n += lp.dir[dir].delivered;
    return n;
  }
  // How often the clock has moved on.
  uint64_t steps() const { return steps_; }

 private:
  static constexpr base::Duration kTick = std::chrono::microseconds(1);

  struct direction {
    linkShape shape;
    uint64_t count = 0;
    uint64_t delivered = 0;
    base::Time busyUntil{};
  };
  struct link {
    std::string label;
    bool reliable = false;
    std::shared_ptr<path> end[2];  // the client's, the server's
    direction dir[2];             // up (client to server), down
  };
  struct side {
    std::shared_ptr<Session> s;
    base::Time plan{};  // when its send task runs next unless signalled
  };
  struct arrival {
    size_t link;
    int to;  // the receiving side
    std::vector<uint8_t> bytes;
  };

  std::function<void(const std::string&, bool, const base::Error&)> recorder(std::string who) {
    return [this, who](const std::string& label, bool up, const base::Error& err) {
      events_.push_back(who + ": " + label + (up ? " up" : " down: " + err.text()));
    };
  }
  std::shared_ptr<path> attach(const std::shared_ptr<Session>& s, std::shared_ptr<memConn> conn,
                               const crypto::Keys& keys, const std::string& label, bool joined) {
    return s->addPathAt(std::move(conn), keys, label, joined, now_);
  }

  void step(side& sd) {
    auto r = sd.s->sendStep(now_);
    sd.plan = r.sent || !r.remove.empty() ? now_ : r.round;
    const int from = &sd == &side_[0] ? 0 : 1;
    for (size_t i = 0; i < links_.size(); ++i) {
      auto& p = links_[i].end[from];
      if (!p) continue;
      while (auto pkt = p->writer.out.TryPop()) carry(i, from, std::move(pkt->buf));
    }
  }
  void carry(size_t i, int from, std::vector<uint8_t> bytes) {
    auto& lp = links_[i];
    auto& d = lp.dir[from];
    const linkShape& sh = d.shape;
    ++d.count;
    if (sh.lossEvery == 1) return;
    if (!lp.reliable && sh.lossEvery > 0 && d.count % uint64_t(sh.lossEvery) == 0) return;
    base::Time leaves = std::max(now_, d.busyUntil);
    if (sh.bytesPerSec > 0)
      leaves += std::chrono::nanoseconds(int64_t(bytes.size()) * 1'000'000'000 / sh.bytesPerSec);
    d.busyUntil = leaves;
    base::Time at = leaves + sh.latency;
    if (!lp.reliable && sh.reorderEvery > 0 && d.count % uint64_t(sh.reorderEvery) == 0) at += sh.reorderBy;
    onTheWay_.emplace(std::tuple(at, seq_++), arrival{i, 1 - from, std::move(bytes)});
  }
  void deliverDue() {
    while (!onTheWay_.empty() && std::get<0>(onTheWay_.begin()->first) <= now_) {
      arrival a = std::move(onTheWay_.begin()->second);
      onTheWay_.erase(onTheWay_.begin());
      auto& lp = links_[a.link];
      auto& p = lp.end[a.to];
      auto& s = *side_[a.to].s;
      if (!p || p->removed || s.Done().IsSet()) continue;  // its connection is closed
      ++lp.dir[1 - a.to].delivered;
      const int64_t size = static_cast<int64_t>(a.bytes.size());
      auto opened = p->keys.Open(a.bytes);
      if (!opened.ok()) continue;
      frames_.clear();
      if (base::Error err = wire::Parse(opened->Payload, frames_)) {
        s.closeWithError(err);
        continue;
      }
      if (base::Error err = s.onPacket(*p, opened->Number, size, frames_, now_)) s.closeWithError(err);
    }
  }
  // A stream path's far end reads the end of the stream once its near end is removed.
  void closeDeadStreams() {
    for (auto& lp : links_) {
      if (!lp.reliable || !lp.end[0] || !lp.end[1]) continue;
      for (int i = 0; i < 2; ++i)
        if (lp.end[i]->removed && !lp.end[1 - i]->removed)
          side_[1 - i].s->removePath(lp.end[1 - i], errSessionClosed, now_);
    }
  }

  const base::Time t0_;
  base::Time now_;
  std::pair<crypto::Keys, crypto::Keys> keys_;
  side side_[2];
  std::deque<link> links_;
  std::map<std::tuple<base::Time, uint64_t>, arrival> onTheWay_;
  uint64_t seq_ = 0;
  uint64_t steps_ = 0;
  std::vector<wire::Frame> frames_;
  std::vector<std::function<void()>> apps_;
  std::vector<std::string> events_;
};

}  // namespace halvik::session::testing
