// Packet assembly: what goes into a packet for a path, numbering and recording it, and the
// copies of data in flight that idle paths carry.
#include <algorithm>
#include <cassert>

#include "base/rand.h"
#include "session/datagram_buffers.h"
#include "session/goodput.h"
#include "session/jitter.h"
#include "session/pacing.h"
#include "session/send_path.h"
#include "session/session.h"

namespace halvik::session {

using namespace std::chrono_literals;
using base::Time;

namespace {
constexpr int64_t kControlSlack = 64;
constexpr int64_t kWindowFrameRoom = 32;
constexpr int64_t kStreamFrameRoom = 97;
constexpr int64_t kStreamFrameHeader = 32;
constexpr int64_t kCopyRoom = 64;
constexpr uint64_t kPadBelow = 16384;
constexpr uint64_t kMaxPadding = 1500;

// An empty packet buffer for p: room for the number in front, capacity for a full packet.
std::vector<uint8_t> packetBuffer(const path& p) {
  const size_t full = outPacket::kHead + static_cast<size_t>(p.maxPlain) + outPacket::kTail;
  std::vector<uint8_t> b;
  if (p.reliable)
    b.reserve(full);
  else
    b = takeDatagramBuffer(full);
  b.resize(outPacket::kHead);
  return b;
}

wire::Frame streamFrame(const streamChunk& c, std::span<const uint8_t> data) {
  wire::Frame f;
  f.Type = wire::Type::Stream;
  f.StreamID = c.id;
  f.Offset = c.off;
  f.FIN = c.fin;
  f.Data = data;
  return f;
}
// Appends each piece a stream hands out to payload as a STREAM frame.
Stream::chunkSink framesInto(std::vector<uint8_t>& payload) {
  return [&payload](const streamChunk& c, std::span<const uint8_t> data) {
    wire::Append(payload, streamFrame(c, data));
  };
}
}  // namespace

outPacket Session::buildPacket(path& p, Time now, bool data) {
  assert(holdsRank(lockRank::session));
  std::vector<uint8_t> payload = packetBuffer(p);
  const Stream::chunkSink appendFrame = framesInto(payload);
  sentPacket sp;
  sp.pn = sendPN_;
  sp.path = &p;
  sp.sent = now;
  bool pad = false;
  auto room = [&] {
    return static_cast<int64_t>(p.maxPlain) - static_cast<int64_t>(payload.size() - outPacket::kHead);
  };
  if (rx_.pending()) {
    wire::Append(payload, rx_.ackFrame(now));
    // A copy riding another path may be lost with it; the ack path still owes the ACK.
    if (&p != ackPath(paths_)) rx_.repeat();
  }
  if (data && p.probes > 0 && probeOnly(paths_, p)) {
    wire::Append(payload, wire::Frame{.Type = wire::Type::Ping});
    --p.probes;
    sp.ackEliciting = true;
    p.times.lastEliciting = now;
  } else if (data) {
    while (!control_.empty() &&
           room() > static_cast<int64_t>(control_.front().Dest.size() + control_.front().Reason.size()) + kControlSlack) {
      wire::Frame f = std::move(control_.front());
      control_.pop_front();
      wire::Append(payload, f);
      if (f.Type == wire::Type::Open) pad = true;
      sp.control.push_back(std::move(f));
    }
    while (!windowUpd_.empty() && room() >= kWindowFrameRoom) {
      auto it = windowUpd_.begin();
      wire::Frame f{.Type = wire::Type::Window, .StreamID = it->first, .Offset = it->second};
      windowUpd_.erase(it);
      wire::Append(payload, f);
      sp.control.push_back(std::move(f));
    }
    while (!active_.empty() && room() >= kStreamFrameRoom) {
      auto s = std::move(active_.front());
      active_.pop_front();
      auto c = s->nextChunk(room() - kStreamFrameHeader, appendFrame);
      if (!c) {
        s->queued = false;
        continue;
      }
      sp.chunks.push_back(*c);
      if (c->off < kPadBelow) pad = true;
      if (s->hasData())
        active_.push_back(std::move(s));
      else
        s->queued = false;
    }
    if (p.probes > 0) --p.probes;
    if (sp.chunks.empty() && sp.control.empty()) wire::Append(payload, wire::Frame{.Type = wire::Type::Ping});
    sp.ackEliciting = true;
    p.times.lastEliciting = now;
  }
  if (payload.size() == outPacket::kHead) return {};
  if (pad && !cfg_.NoPadding) {
    int64_t n = std::min(static_cast<int64_t>(base::FastRandN(kMaxPadding + 1)), std::max<int64_t>(room(), 0));
    payload.resize(payload.size() + static_cast<size_t>(n), 0);
  }
  return finishPacket(p, std::move(sp), std::move(payload), now);
}

outPacket Session::finishPacket(path& p, sentPacket&& sp, std::vector<uint8_t>&& buf, Time now) {
  outPacket pkt{sendPN_++, std::move(buf)};
  pkt.buf.resize(pkt.buf.size() + outPacket::kTail);
  p.times.lastSend = now;
  p.times.keepAlive = jitter(cfg_.KeepAlive);
  sp.size = static_cast<int64_t>(pkt.size());
  if (!sp.chunks.empty()) p.times.lastData = now;
  stats_.PacketsSent++;
  stats_.BytesSent += pkt.size();
  sentOn_[p.id]++;
  p.cc->onSent(sp, p.loss.inFlight, now);
  if (sp.ackEliciting) {
    sp.seq = p.loss.seq++;
    busy(p, now);
    p.loss.inFlight += sp.size;
    pace(p, sp.size, now);
    p.loss.sent.push_back(std::move(sp));
    sentByPN_[p.loss.sent.back().pn] = &p.loss.sent.back();
  }
  checkBooksLocked(p, "a packet sent");
  return pkt;
}

outPacket Session::buildCopy(path& p, Time now) {
  assert(holdsRank(lockRank::session));
  std::vector<uint8_t> payload = packetBuffer(p);
  const Stream::chunkSink appendFrame = framesInto(payload);
  sentPacket sp;
  sp.pn = sendPN_;
  sp.path = &p;
  sp.sent = now;
  sp.ackEliciting = true;
  auto room = [&] {
    return static_cast<int64_t>(p.maxPlain) - static_cast<int64_t>(payload.size() - outPacket::kHead);
  };
  for (const auto& q : paths_) {
    if (q.get() == &p) continue;
    for (const auto& other : q->loss.sent) {
      if (other.done) continue;
      for (const auto& c : other.chunks) {
        if (room() - kStreamFrameHeader < kCopyRoom) break;
        auto it = streams_->find(c.id);
        if (it == streams_->end()) continue;
        auto copy = it->second->copyChunk(c, room() - kStreamFrameHeader, appendFrame);
        if (!copy) continue;
        sp.chunks.push_back(*copy);
      }
    }
  }
  if (sp.chunks.empty()) return {};
  p.times.lastEliciting = now;
  return finishPacket(p, std::move(sp), std::move(payload), now);
}

bool Session::probeStale(Time now) {
  assert(holdsRank(lockRank::session));
  if (paths_.size() < 2) return false;
  bool queued = false;
  for (const auto& p : paths_) {
    if (!probeDue(*p, now)) continue;
    p->times.lastProbe = now;
    p->times.probeGap = jitter(path::kProbeInterval);
    if (!ready(*p, now)) continue;
    if (auto pkt = buildCopy(*p, now); !pkt.empty()) queued = stageLocked(*p, std::move(pkt)) || queued;
  }
  return queued;
}

}  // namespace halvik::session
