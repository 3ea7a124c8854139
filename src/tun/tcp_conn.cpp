#include "tun/tcp_conn.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "tun/tcpip_error.h"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
}

namespace halvik::tun {
namespace {

const base::Error errWriteClosed = base::New("write after close of the sending direction");

// Seconds between two polls (lwIP counts in halves of a second).
constexpr u8_t kPollInterval = 2;

// The pcb's extension slot that points back at its connection.
u8_t extArgID() {
  static const u8_t id = tcp_ext_arg_alloc_id();
  return id;
}

}  // namespace

std::shared_ptr<tcpConn> tcpConn::Attach(lwipThread& lt, tcp_pcb* pcb) {
  auto c = std::make_shared<tcpConn>(lt);
  c->pcb_ = pcb;
  c->self_ = c;
  tcp_arg(pcb, c.get());
  tcp_recv(pcb, [](void* a, tcp_pcb* p, pbuf* b, err_t e) -> err_t { return onRecv(a, p, b, e); });
  tcp_sent(pcb, [](void* a, tcp_pcb* p, u16_t n) -> err_t { return onSent(a, p, n); });
  tcp_err(pcb, [](void* a, err_t e) { onErr(a, e); });
  tcp_poll(pcb, [](void* a, tcp_pcb* p) -> err_t { return onPoll(a, p); }, kPollInterval);
  static const tcp_ext_arg_callbacks callbacks = {&tcpConn::onDestroyed, nullptr};
  tcp_ext_arg_set_callbacks(pcb, extArgID(), &callbacks);
  tcp_ext_arg_set(pcb, extArgID(), c.get());
  tcp_nagle_disable(pcb);
  ip_set_option(pcb, SOF_KEEPALIVE);
  return c;
}

tcpConn::~tcpConn() = default;

bool tcpConn::post(void (*run)(void*, uintptr_t)) {
  lwipThread::Command c;
  c.run = run;
  c.keep = shared_from_this();
  c.obj = this;
  return lt_.Post(std::move(c));
}

base::Result<size_t> tcpConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    bool postRelease = false;
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::ErrClosed;
      while (n < buf.size() && !rx_.empty()) {
        // Skip what was read of the front chain, then copy on from there.
        pbuf* q = rx_.front();
        size_t skip = rxOff_;
        for (; q && skip >= q->len; q = q->next) skip -= q->len;
        for (; q && n < buf.size(); q = q->next) {
          size_t k = std::min<size_t>(q->len - skip, buf.size() - n);
          std::memcpy(buf.data() + n, static_cast<uint8_t*>(q->payload) + skip, k);
          n += k;
          rxOff_ += k;
          if (skip + k < q->len) break;  // buf is full inside q
          skip = 0;
        }
        if (q != nullptr) break;
        // The walk ran off the end: the chain is read.
        consumed_.push_back(rx_.front());
        rx_.pop_front();
        rxOff_ = 0;
      }
      if (n > 0) {
        unacked_ += n;
        postRelease = !releasePosted_;
        releasePosted_ = true;
      } else if (rxEOF_) {
        return base::ErrEOF;
      } else if (err_) {
        return err_;
      }
    }
    if (n > 0) {
      if (postRelease) post(cmdRelease);
      return n;
    }
    rxReady_.Wait();
  }
}

base::Error tcpConn::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  bool postFlush;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
    if (wrClosed_) return errWriteClosed;
    if (err_) return err_;
    tx_ = bytes.data();
    txLen_ = bytes.size();
    postFlush = !flushPosted_;
    flushPosted_ = true;
  }
  if (postFlush && !post(cmdFlush)) {
    std::lock_guard lock(mu_);
    txLen_ = 0;
    return base::ErrClosed;
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::ErrClosed;
      if (txLen_ == 0) return err_;
    }
    txReady_.Wait();
  }
}

base::Error tcpConn::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
    if (wrClosed_) return {};
    wrClosed_ = true;
  }
  post(cmdShutdown);
  return {};
}

base::Error tcpConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
    closed_ = true;
    txLen_ = 0;  // the writer's bytes are not touched after this
  }
  rxReady_.Put();
  txReady_.Put();
  post(cmdClose);
  return {};
}

void tcpConn::flush() {
  if (!pcb_) return;
  {
    std::lock_guard lock(mu_);
    while (txLen_ > 0) {
      size_t room = std::min<size_t>(tcp_sndbuf(pcb_), 0xffff);
      if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) break;
      auto n = static_cast<u16_t>(std::min(room, txLen_));
      err_t e = tcp_write(pcb_, tx_, n, TCP_WRITE_FLAG_COPY);
      if (e == ERR_MEM) break;  // retried when data is acknowledged or at the next poll
      if (e != ERR_OK) {
        err_ = TcpipError(e);
        txLen_ = 0;
        break;
      }
      tx_ += n;
      txLen_ -= n;
    }
    if (txLen_ == 0) txReady_.Put();
  }
  tcp_output(pcb_);
}

void tcpConn::release() {
  std::vector<pbuf*> done;
  size_t n;
  {
    std::lock_guard lock(mu_);
    done.swap(consumed_);
    n = unacked_;
    unacked_ = 0;
    releasePosted_ = false;
  }
  for (pbuf* p : done) pbuf_free(p);
  for (; pcb_ && n > 0;) {
    auto k = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
    tcp_recved(pcb_, k);
    n -= k;
  }
}

void tcpConn::freeBuffers() {
  std::deque<pbuf*> rx;
  std::vector<pbuf*> consumed;
  {
    std::lock_guard lock(mu_);
    rx.swap(rx_);
    consumed.swap(consumed_);
    rxOff_ = 0;
  }
  for (pbuf* p : rx) pbuf_free(p);
  for (pbuf* p : consumed) pbuf_free(p);
}

err_t tcpConn::onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* c = static_cast<tcpConn*>(arg);
  bool pumping;
  {
    std::lock_guard lock(c->mu_);
    if (p == nullptr) {
      c->rxEOF_ = true;
    } else if (c->closed_) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
      return ERR_OK;
    } else {
      c->rx_.push_back(p);
    }
    pumping = c->peer_ != nullptr;
  }
  c->rxReady_.Put();
  if (pumping) c->schedulePump();
  return ERR_OK;
}

err_t tcpConn::onSent(void* arg, tcp_pcb*, u16_t) {
  auto* c = static_cast<tcpConn*>(arg);
  c->flush();
  if (c->sndFull_) c->schedulePump();
  return ERR_OK;
}

err_t tcpConn::onPoll(void* arg, tcp_pcb*) {
  auto* c = static_cast<tcpConn*>(arg);
  c->flush();
  if (c->sndFull_) c->schedulePump();  // a write that lwIP had no memory for
  return ERR_OK;
}

void tcpConn::onErr(void* arg, err_t err) {
  auto* c = static_cast<tcpConn*>(arg);
  c->pcb_ = nullptr;  // lwIP has freed it or is about to
  std::shared_ptr<PollStream> peer;
  {
    std::lock_guard lock(c->mu_);
    c->err_ = TcpipError(err);
    c->txLen_ = 0;
    peer.swap(c->peer_);
  }
  c->freeBuffers();
  c->rxReady_.Put();
  c->txReady_.Put();
  if (peer) peer->Close();  // a reset or abort of the machine's side ends the relay at once
}

void tcpConn::onDestroyed(uint8_t, void* data) {
  auto* c = static_cast<tcpConn*>(data);
  if (!c) return;
  c->pcb_ = nullptr;
  // lwIP may still call the error callback with this connection after freeing the pcb, so the
  // connection's own reference goes only once the current lwIP call has returned.
  lwipThread::Command release;
  release.run = [](void*, uintptr_t) {};
  release.keep = std::move(c->self_);
  c->lt_.Post(std::move(release));
}

void tcpConn::cmdFlush(void* obj, uintptr_t) {
  auto* c = static_cast<tcpConn*>(obj);
  {
    std::lock_guard lock(c->mu_);
    c->flushPosted_ = false;
  }
  c->flush();
}

void tcpConn::cmdRelease(void* obj, uintptr_t) { static_cast<tcpConn*>(obj)->release(); }

void tcpConn::cmdShutdown(void* obj, uintptr_t) {
  auto* c = static_cast<tcpConn*>(obj);
  if (c->pcb_) tcp_shutdown(c->pcb_, 0, 1);
}

void tcpConn::cmdClose(void* obj, uintptr_t) { static_cast<tcpConn*>(obj)->closeOnThread(); }

void tcpConn::closeOnThread() {
  release();  // reopens the window for what was read, so that the close is a clean FIN
  if (tcp_pcb* pcb = pcb_) {
    tcp_ext_arg_set(pcb, extArgID(), nullptr);
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb_ = nullptr;
  }
  freeBuffers();
  self_.reset();
}

void tcpConn::Pump(std::shared_ptr<PollStream> st) {
  std::weak_ptr<tcpConn> weak = weak_from_this();
  st->OnReady([weak] {
    if (auto c = weak.lock()) c->schedulePump();
  });
  bool gone;
  {
    std::lock_guard lock(mu_);
    gone = closed_ || err_;
    if (!gone) peer_ = st;
  }
  pumpPosted_.store(true);
  if (!gone && post(cmdPump)) return;
  {
    std::lock_guard lock(mu_);
    peer_.reset();
  }
  st->Close();
  Close();
}

void tcpConn::schedulePump() {
  if (pumpPosted_.exchange(true)) return;
  // Deferred: the stream may call this with its own or its session's lock held, which the pump
  // takes.
  lwipThread::Command c;
  c.run = cmdPump;
  c.keep = shared_from_this();
  c.obj = this;
  if (!lt_.Defer(std::move(c))) pumpPosted_.store(false);
}

void tcpConn::cmdPump(void* obj, uintptr_t) {
  auto* c = static_cast<tcpConn*>(obj);
  c->pumpPosted_.store(false);
  c->pump();
}

void tcpConn::pump() {
  std::shared_ptr<PollStream> st;
  {
    std::lock_guard lock(mu_);
    st = peer_;
  }
  if (!st) return;  // the relay has ended
  base::Error fail;
  bool ok = pcb_ != nullptr;
  if (!ok) fail = err_ ? err_ : base::ErrClosed;
  if (ok) ok = pumpUp(*st, fail);
  if (ok) ok = pumpDown(*st, fail);
  if (ok && !(upDone_ && downDone_)) return;
  // Both ends passed on, or a failure: the relay is over and both sides close.
  {
    std::lock_guard lock(mu_);
    peer_.reset();
    closed_ = true;
  }
  st->Close();
  closeOnThread();
}

// The machine's bytes into the stream, straight from lwIP's buffers; the window reopens by what
// the stream took.
bool tcpConn::pumpUp(PollStream& st, base::Error& fail) {
  size_t taken = 0;
  for (;;) {
    pbuf* chain;
    size_t off;
    {
      std::lock_guard lock(mu_);
      if (rx_.empty()) break;
      chain = rx_.front();
      off = rxOff_;
      if (chain->tot_len == 0) rx_.pop_front();
    }
    if (chain->tot_len == 0) {
      pbuf_free(chain);
      continue;
    }
    pbuf* q = chain;
    while (off >= q->len) {
      off -= q->len;
      q = q->next;
    }
    auto n = st.TryWrite({static_cast<const uint8_t*>(q->payload) + off, q->len - off});
    if (!n) {
      fail = n.error();
      break;
    }
    if (*n == 0) break;
    taken += *n;
    bool chainRead;
    {
      std::lock_guard lock(mu_);
      rxOff_ += *n;
      chainRead = rxOff_ == chain->tot_len;
      if (chainRead) {
        rx_.pop_front();
        rxOff_ = 0;
      }
    }
    if (chainRead) pbuf_free(chain);
  }
  for (; pcb_ && taken > 0;) {
    auto k = static_cast<u16_t>(std::min<size_t>(taken, 0xffff));
    tcp_recved(pcb_, k);
    taken -= k;
  }
  if (fail) return false;
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = rxEOF_ && rx_.empty();
  }
  if (ended && !upDone_) {
    upDone_ = true;
    st.CloseWrite();
  }
  return true;
}

// The stream's bytes into lwIP's send buffer, as much as it has room for; the stream's end
// becomes a FIN once everything before it is queued.
bool tcpConn::pumpDown(PollStream& st, base::Error& fail) {
  if (downDone_) return true;
  // One buffer for every connection: the lwIP thread copies through it and lwIP copies out.
  static std::array<uint8_t, 65535> chunk;
  bool wrote = false;
  sndFull_ = false;
  for (;;) {
    size_t room = std::min<size_t>(tcp_sndbuf(pcb_), chunk.size());
    if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) {
      sndFull_ = true;
      break;
    }
    auto n = st.TryRead(std::span<uint8_t>(chunk.data(), room));
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) {
        fail = n.error();
        return false;
      }
      downDone_ = true;
      tcp_shutdown(pcb_, 0, 1);
      break;
    }
    if (*n == 0) break;
    if (err_t e = tcp_write(pcb_, chunk.data(), static_cast<u16_t>(*n), TCP_WRITE_FLAG_COPY); e != ERR_OK) {
      fail = TcpipError(e);
      return false;
    }
    wrote = true;
  }
  if (wrote) tcp_output(pcb_);
  return true;
}

}  // namespace halvik::tun
