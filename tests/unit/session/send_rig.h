// Paths with a controller whose window, rates and base RTT the test sets, for the send-side
// tests that drive the scheduler with synthetic times.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "support/mem_conn.h"
#include "session/path.h"
#include "session/session.h"

namespace halvik::session::testing {

class fixedCC : public congestionControl {
 public:
  base::Duration base{0};
  double delivery = 0;
  double pacing = 0;
  int64_t cwnd = 100'000;
  int appLimited = 0;
  int lostCalls = 0;
  int ackedCalls = 0;

  base::Duration baseRTT() const override { return base; }
  double deliveryRate() const override { return delivery; }
  void onAcked(std::span<const sentPacket* const>, int64_t, const rttStats&, base::Time) override {
    ++ackedCalls;
  }
  void onAppLimited(int64_t) override { ++appLimited; }
  void onLost(std::span<const sentPacket* const>, base::Time) override { ++lostCalls; }
  void onSent(sentPacket&, int64_t, base::Time) override {}
  double pacingRate() const override { return pacing; }
  int64_t window() const override { return cwnd; }
};

// A path (maxPlain 1326) over one end of an in-memory pipe, with a fixedCC and all times t0.
inline std::shared_ptr<path> rigPath(int id, transport::Kind kind, base::Time t0) {
  auto p = newPath(id, memConn::pipe(kind).first, "rig", t0);
  p->cc = std::make_unique<fixedCC>();
  return p;
}

inline fixedCC& ccOf(const path& p) { return static_cast<fixedCC&>(*p.cc); }

// Records a tracked packet of size bytes sent at t on p.
inline void track(path& p, base::Time t, int64_t size = 1000) {
  sentPacket sp;
  sp.path = &p;
  sp.seq = p.loss.seq++;
  sp.sent = t;
  sp.size = size;
  sp.ackEliciting = true;
  p.loss.sent.push_back(sp);
  p.loss.inFlight += size;
}

constexpr auto kDatagram = transport::Kind::Datagram;
constexpr auto kStream = transport::Kind::Stream;

// A session without a send task whose paths (rigPaths without write tasks, marked as being
// written by another task, so that what is queued stays in their outgoing queues) the test
// drives through the send side by hand.
struct sendRig {
  explicit sendRig(Config cfg = {}) : t0(base::Now()), keys(keyPair(70)) {
    s = std::make_shared<Session>(keys.first, true, 1 << 20, cfg, t0);
  }
  ~sendRig() {
    s->closeWithError(base::New("test over"));
    s->waitTasks();
  }
  std::shared_ptr<path> add(transport::Kind kind) {
    std::shared_ptr<path> p;
    {
      std::lock_guard lk(s->lock());
      p = rigPath(static_cast<int>(s->pathsLocked().size()), kind, t0);
      p->keys = keys.first;
      p->times.keepAlive = std::chrono::seconds(15);
      s->pathsLocked().push_back(p);
    }
    p->writer.flushers.store(1);  // as if a task were writing the path: flushes leave the packets queued
    return p;
  }
  // A stream towards "d" with n bytes written (queued behind its OPEN frame).
  std::shared_ptr<Stream> stream(size_t n) {
    auto st = s->OpenStream("d");
    std::vector<uint8_t> data(n, 0x5a);
    if (st.ok() && n > 0) (*st)->Write(data);
    return st.ok() ? *st : nullptr;
  }
  // The frames of a built packet, sealed as its write task would seal it (in a copy that the
  // rig keeps for their bytes) and opened again.
  std::vector<wire::Frame> frames(outPacket pkt, uint64_t* pn = nullptr) {
    std::vector<wire::Frame> out;
    pkt.seal(keys.first);
    auto& copy = opened_.emplace_back(std::move(pkt.buf));
    auto opened = keys.second.Open(copy);
    if (!opened.ok()) return out;
    if (pn) *pn = opened->Number;
    if (wire::Parse(opened->Payload, out)) out.clear();
    return out;
  }
  // Bytes of the packet that are not frames (the zero padding).
  size_t padding(const outPacket& pkt) {
    auto fs = frames(pkt);
    std::vector<uint8_t> enc;
    for (const auto& f : fs) wire::Append(enc, f);
    return pkt.size() - crypto::packetOverhead - enc.size();
  }

  base::Time t0;
  std::pair<crypto::Keys, crypto::Keys> keys;
  std::shared_ptr<Session> s;
  std::deque<std::vector<uint8_t>> opened_;

 private:
};

inline std::vector<wire::Type> typesOf(const std::vector<wire::Frame>& fs) {
  std::vector<wire::Type> t;
  for (const auto& f : fs) t.push_back(f.Type);
  return t;
}

}  // namespace halvik::session::testing
