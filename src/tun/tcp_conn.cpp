#include "tun/tcp_conn.h"

#include <algorithm>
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
  }
  c->rxReady_.Put();
  return ERR_OK;
}

err_t tcpConn::onSent(void* arg, tcp_pcb*, u16_t) {
  static_cast<tcpConn*>(arg)->flush();
  return ERR_OK;
}

err_t tcpConn::onPoll(void* arg, tcp_pcb*) {
  static_cast<tcpConn*>(arg)->flush();
  return ERR_OK;
}

void tcpConn::onErr(void* arg, err_t err) {
  auto* c = static_cast<tcpConn*>(arg);
  c->pcb_ = nullptr;  // lwIP has freed it or is about to
  {
    std::lock_guard lock(c->mu_);
    c->err_ = TcpipError(err);
    c->txLen_ = 0;
  }
  c->freeBuffers();
  c->rxReady_.Put();
  c->txReady_.Put();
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

void tcpConn::cmdClose(void* obj, uintptr_t) {
  auto* c = static_cast<tcpConn*>(obj);
  c->release();  // reopens the window for what was read, so that the close is a clean FIN
  if (tcp_pcb* pcb = c->pcb_) {
    tcp_ext_arg_set(pcb, extArgID(), nullptr);
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    c->pcb_ = nullptr;
  }
  c->freeBuffers();
  c->self_.reset();
}

}  // namespace halvik::tun
