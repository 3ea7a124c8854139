#include "tun/udp_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tun/blocking_poll_stream.h"
#include "tun/datagram_now.h"
#include "tun/udp_flows.h"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/udp.h"
}

namespace halvik::tun {
namespace {

// Datagrams read from a direct socket in one go before it is watched again.
constexpr int kDrainBatch = 64;

// What the lwIP thread reads from streams and sockets through, for every flow.
std::array<uint8_t, 65535>& scratch() {
  static std::array<uint8_t, 65535> buf;
  return buf;
}

}  // namespace

udpFlow::udpFlow(udpFlows& owner, bool dns, bool direct, std::string destination)
    : owner_(owner), dns_(dns), direct_(direct), destination_(std::move(destination)) {}

udpFlow::~udpFlow() {
  if (rx_) pbuf_free(rx_);
}

bool udpFlow::open(const ip_addr_t& local, uint16_t localPort, const ip_addr_t& remote,
                   uint16_t remotePort) {
  udp_pcb* pcb = udp_new_ip_type(IP_GET_TYPE(&local));
  if (!pcb) return false;
  // Many flows share a destination address and port; they differ by the application's end.
  ip_set_option(pcb, SOF_REUSEADDR);
  if (udp_bind(pcb, &local, localPort) != ERR_OK || udp_connect(pcb, &remote, remotePort) != ERR_OK) {
    udp_remove(pcb);
    return false;
  }
  pcb_ = pcb;
  ip_addr_copy(local_, local);
  ip_addr_copy(remote_, remote);
  localPort_ = localPort;
  remotePort_ = remotePort;
  udp_recv(pcb, &udpFlow::onRecv, this);
  return true;
}

void udpFlow::dial() {
  if (ended_.load()) return;  // idle, or the bridge went down, while it waited for a worker
  if (direct_)
    dialedSocket_ = owner_.cfg_.DialDirect("udp", destination_);
  else
    dialedStream_ = owner_.cfg_.Dial(destination_);
  if (dialedStream_ && !*dialedStream_)
    owner_.cfg_.Logf(fmt::format("{}: {}", destination_, dialedStream_->error()));
  lwipThread::Command c;
  c.run = &udpFlow::cmdDialed;
  c.keep = shared_from_this();
  c.obj = this;
  if (!owner_.lt_.Post(std::move(c))) discardDialed();
}

void udpFlow::discardDialed() {
  if (dialedStream_ && *dialedStream_) (**dialedStream_)->Close();
  dialedStream_.reset();
  dialedSocket_.reset();  // closes a socket
}

void udpFlow::cmdDialed(void* obj, uintptr_t) { static_cast<udpFlow*>(obj)->connect(); }

void udpFlow::connect() {
  if (ended_.load()) {
    discardDialed();
    return;
  }
  std::weak_ptr<udpFlow> weak = weak_from_this();
  if (direct_) {
    base::Result<base::Socket> sock = std::move(*dialedSocket_);
    dialedSocket_.reset();
    if (!sock) {
      end();
      return;
    }
    fd_ = sock->fd();
    auto key = owner_.direct_.watch(std::move(*sock), [weak] {
      if (auto f = weak.lock()) f->postDrain();
    });
    if (!key) {
      fd_ = -1;
      end();
      return;
    }
    watchKey_ = *key;
  } else {
    base::Result<StreamPtr> st = std::move(*dialedStream_);
    dialedStream_.reset();
    if (!st) {  // logged by dial
      end();
      return;
    }
    st_ = std::dynamic_pointer_cast<PollStream>(*st);
    if (!st_) st_ = BlockingPollStream(*st, owner_.tasks_);
    if (!st_) {
      end();
      return;
    }
    st_->OnReady([weak] {
      if (auto f = weak.lock()) f->schedulePump();
    });
  }
  connected_ = true;
  flushUp();
  if (!direct_ && !ended_.load()) pumpDown();
}

void udpFlow::end() {
  if (ended_.exchange(true)) return;
  owner_.unlink(*this);
  if (pcb_) {
    udp_recv(pcb_, nullptr, nullptr);
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  if (rx_) {
    pbuf_free(rx_);
    rx_ = nullptr;
  }
  owner_.release(up_.size() - upOff_);
  std::vector<uint8_t>().swap(up_);
  upOff_ = 0;
  if (auto st = std::move(st_)) st->Close();
  if (watchKey_) {
    owner_.direct_.forget(*watchKey_);
    watchKey_.reset();
    fd_ = -1;
  }
  self_.reset();
}

void udpFlow::onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
  auto* f = static_cast<udpFlow*>(arg);
  auto keep = f->shared_from_this();  // the flow may end in here
  f->receive(p);
}

void udpFlow::receive(pbuf* p) {
  const size_t n = p->tot_len;
  if (ended_.load() || up_.size() - upOff_ + 2 + n > kHeld || !owner_.hold(2 + n)) {
    if (!ended_.load()) owner_.drop();
    pbuf_free(p);
    return;
  }
  owner_.touch(*this);
  if (upOff_ > kHeld / 2) {  // what is through goes, so the buffer stays within twice kHeld
    up_.erase(up_.begin(), up_.begin() + static_cast<ptrdiff_t>(upOff_));
    upOff_ = 0;
  }
  size_t at = up_.size();
  up_.resize(at + 2 + n);
  up_[at] = static_cast<uint8_t>(n >> 8);
  up_[at + 1] = static_cast<uint8_t>(n);
  pbuf_copy_partial(p, up_.data() + at + 2, static_cast<u16_t>(n), 0);
  pbuf_free(p);
  flushUp();
}

// The held frames to the stream as far as it takes them, or each datagram to the direct
// socket (one that finds the socket's buffer full is dropped).
void udpFlow::flushUp() {
  if (!connected_ || ended_.load()) return;
  while (upOff_ < up_.size()) {
    std::span<const uint8_t> rest(up_.data() + upOff_, up_.size() - upOff_);
    if (st_) {
      auto n = st_->TryWrite(rest);
      if (!n) {
        end();
        return;
      }
      if (*n == 0) return;  // the stream's readiness brings the rest
      taken(*n);
      continue;
    }
    size_t len = (size_t{rest[0]} << 8) | rest[1];
    auto sent = sendNow(fd_, rest.subspan(2, len));
    if (!sent) {
      end();
      return;
    }
    if (!*sent) owner_.drop();
    taken(2 + len);
  }
}

void udpFlow::taken(size_t n) {
  owner_.release(n);
  upOff_ += n;
  if (upOff_ < up_.size()) return;
  if (up_.capacity() > kKeptRoom)
    std::vector<uint8_t>().swap(up_);
  else
    up_.clear();
  upOff_ = 0;
}

void udpFlow::pumpDown() {
  auto& buf = scratch();
  for (;;) {
    auto n = st_->TryRead(buf);
    if (!n) {  // the stream's end, between frames or in one, or its failure
      end();
      return;
    }
    if (*n == 0) return;
    if (!feed(std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

// Frames from the stream's bytes: each complete datagram goes to the application. False once
// the flow has ended.
bool udpFlow::feed(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (hdrGot_ < 2) {
      hdr_[hdrGot_++] = bytes[0];
      bytes = bytes.subspan(1);
      if (hdrGot_ < 2) continue;
      want_ = (size_t{hdr_[0]} << 8) | hdr_[1];
      got_ = 0;
      rx_ = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(want_), PBUF_RAM);
      if (!rx_) owner_.drop();
    } else {
      size_t k = std::min(want_ - got_, bytes.size());
      if (rx_) pbuf_take_at(rx_, bytes.data(), static_cast<u16_t>(k), static_cast<u16_t>(got_));
      got_ += k;
      bytes = bytes.subspan(k);
    }
    if (got_ == want_ && !deliver()) return false;
  }
  return true;
}

bool udpFlow::deliver() {
  hdrGot_ = 0;
  pbuf* p = rx_;
  rx_ = nullptr;
  return !p || toApp(p);
}

// Sends p (and frees it) to the application from the flow's destination; false, the flow
// ended, when the stack fails to.
bool udpFlow::toApp(pbuf* p) {
  owner_.touch(*this);
  err_t e = udp_sendto_if_src(pcb_, p, &remote_, remotePort_, owner_.nif_, &local_);
  pbuf_free(p);
  if (e == ERR_OK) return true;
  end();
  return false;
}

void udpFlow::drainSocket() {
  auto& buf = scratch();
  for (int i = 0; i < kDrainBatch; ++i) {
    auto n = recvNow(fd_, buf);
    if (!n) {
      end();
      return;
    }
    if (!*n) break;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(**n), PBUF_RAM);
    if (!p) {
      owner_.drop();
      continue;
    }
    pbuf_take(p, buf.data(), static_cast<u16_t>(**n));
    if (!toApp(p)) return;
  }
  owner_.direct_.rearm(*watchKey_);
}

void udpFlow::schedulePump() {
  if (pumpPosted_.exchange(true)) return;
  // Deferred: the stream may call this with its own or its session's lock held.
  lwipThread::Command c;
  c.run = &udpFlow::cmdPump;
  c.keep = shared_from_this();
  c.obj = this;
  if (!owner_.lt_.Defer(std::move(c))) pumpPosted_.store(false);
}

void udpFlow::cmdPump(void* obj, uintptr_t) {
  auto* f = static_cast<udpFlow*>(obj);
  f->pumpPosted_.store(false);
  if (f->ended_.load() || !f->st_) return;
  f->flushUp();
  if (!f->ended_.load()) f->pumpDown();
}

void udpFlow::postDrain() {
  lwipThread::Command c;
  c.run = &udpFlow::cmdDrain;
  c.keep = shared_from_this();
  c.obj = this;
  owner_.lt_.Post(std::move(c));
}

void udpFlow::cmdDrain(void* obj, uintptr_t) {
  auto* f = static_cast<udpFlow*>(obj);
  if (!f->ended_.load()) f->drainSocket();
}

}  // namespace halvik::tun
