#include "tun/pinger.h"

#include <fmt/format.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tun/checksum.h"
#include "tun/destination.h"
#include "tun/flow.h"
#include "tun/spawn.h"

namespace halvik::tun {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

std::span<const uint8_t> echoReply(std::span<uint8_t> out, uint16_t identifier, uint16_t sequence,
                                   std::span<const uint8_t> data, uint32_t from, uint32_t to) {
  size_t total = 28 + data.size();
  uint8_t* p = out.data();
  std::memset(p, 0, 28);
  p[0] = 0x45;
  put16(p + 2, static_cast<uint16_t>(total));
  p[8] = 64;
  p[9] = 1;
  put32(p + 12, from);
  put32(p + 16, to);
  put16(p + 10, InternetChecksum(out.first(20)));
  put16(p + 24, identifier);
  put16(p + 26, sequence);
  if (!data.empty()) std::memcpy(p + 28, data.data(), data.size());
  put16(p + 22, InternetChecksum(out.subspan(20, total - 20)));
  return out.first(total);
}

pinger::pinger(DialFunc dial, LogFunc logf, WriteFunc writeDevice)
    : dial_(std::move(dial)), logf_(std::move(logf)), write_(std::move(writeDevice)) {}

pinger::~pinger() {
  close();
  wait();
}

std::optional<echoRequest> parseEchoRequest(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt[9] != 1) return std::nullopt;
  size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
  size_t total = be16(&pkt[2]);
  if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
  uint16_t frag = be16(&pkt[6]);
  if ((frag & 0x2000) || (frag & 0x1fff)) return std::nullopt;  // more fragments, or an offset
  auto icmp = pkt.subspan(ihl, total - ihl);
  if (icmp.size() < 8 || icmp[0] != 8) return std::nullopt;
  echoRequest r;
  r.src = be32(&pkt[12]);
  r.dst = be32(&pkt[16]);
  r.identifier = be16(&icmp[4]);
  r.sequence = be16(&icmp[6]);
  r.data = icmp.subspan(8);
  return r;
}

bool pinger::handle(std::span<const uint8_t> pkt) {
  auto req = parseEchoRequest(pkt);
  if (!req) return false;
  uint32_t dst = req->dst;
  flowPtr flow;
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;  // the bridge is going down; the request is dropped
    auto& slot = flows_[dst];
    if (!slot) {
      auto fresh = std::make_shared<pingFlow>();
      if (!spawn(tasks_, [this, fresh, dst] { open(fresh, dst); })) {
        flows_.erase(dst);
        return true;  // dropped, like a request whose dial failed
      }
      slot = fresh;
    }
    flow = slot;
  }
  {
    std::lock_guard lock(flow->mu);
    flow->src = req->src;
    flow->id = req->identifier;
    // The frame's datagram: the sequence number, then the echo data.
    const size_t n = 2 + req->data.size();
    if (flow->ended || flow->pending.size() + 2 + n > kPendingLimit) return true;
    AppendFrameHeader(flow->pending, n);
    flow->pending.push_back(static_cast<uint8_t>(req->sequence >> 8));
    flow->pending.push_back(static_cast<uint8_t>(req->sequence));
    flow->pending.insert(flow->pending.end(), req->data.begin(), req->data.end());
  }
  flow->queued.Put();
  return true;
}

void pinger::open(const flowPtr& flow, uint32_t destination) {
  base::IPAddr addr = base::IPAddr::V4(destination);
  auto st = dial_(ICMPDestination(addr));
  if (!st) {
    if (logf_) logf_(fmt::format("ping {}: {}", addr.String(), st.error()));
    flow->ready.Set();
    drop(flow, destination);
    return;
  }
  flow->st = *st;
  flow->ready.Set();
  {
    // close() may have run while the dial was under way.
    std::lock_guard lock(mu_);
    if (closed_) flow->st->Close();
  }
  std::thread writer;
  if (!startThread(writer, [flow] { writeRequests(*flow); })) flow->st->Close();
  std::vector<uint8_t> buf(kMaxDatagram);
  std::vector<uint8_t> reply(kMaxDatagram + 28);
  for (;;) {
    auto got = ReadFrame(*flow->st, buf);
    if (!got || got->size() < 2) break;
    uint32_t to;
    uint16_t id;
    {
      std::lock_guard lock(flow->mu);
      to = flow->src;
      id = flow->id;
    }
    write_(echoReply(reply, id, be16(got->data()), got->subspan(2), destination, to));
  }
  flow->st->Close();  // wakes a writer blocked in the stream
  {
    std::lock_guard lock(flow->mu);
    flow->ended = true;
  }
  flow->queued.Put();
  if (writer.joinable()) writer.join();
  drop(flow, destination);
}

void pinger::writeRequests(pingFlow& flow) {
  // Two buffers trade places, so that requests keep arriving while a batch is written.
  std::vector<uint8_t> batch;
  for (;;) {
    flow.queued.Wait();
    {
      std::lock_guard lock(flow.mu);
      if (flow.ended) return;
      batch.swap(flow.pending);
    }
    if (batch.empty()) continue;
    if (flow.st->Write(batch)) {
      flow.st->Close();  // the reading side ends the flow
      return;
    }
    batch.clear();
  }
}

void pinger::drop(const flowPtr& flow, uint32_t destination) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(destination);
  if (it != flows_.end() && it->second == flow) flows_.erase(it);
}

void pinger::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [dst, flow] : flows_)
    if (flow->ready.IsSet() && flow->st) flow->st->Close();
  flows_.clear();
}

void pinger::wait() { tasks_.Wait(); }

}  // namespace halvik::tun
