// The shared state behind Socket and Listener (internal to the socket files).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/socket.h"
#include "base/socket_sys.h"
#include "base/time.h"

namespace halvik::base {

enum class Dir { Read = 0, Write = 1 };

class Socket::State {
 public:
  // Adopts fd and makes it non-blocking; creates the two wake descriptors.
  static Result<std::shared_ptr<State>> Make(int fd);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Holds the descriptors open for the duration of one call; fails with ErrClosed once closed.
  class Use {
   public:
    explicit Use(State& s) : s_(s), err_(s.enter()) {}
    ~Use() {
      if (!err_) s_.leave();
    }
    const Error& error() const { return err_; }

   private:
    State& s_;
    Error err_;
  };

  // Runs op (a non-blocking system call returning -1 with errno on failure) until it succeeds,
  // fails other than with EAGAIN, or the socket closes or the direction's deadline passes.
  // Calls of one direction are serialised. name prefixes operating-system errors. beforeWait,
  // when set, runs each time op found nothing to do, just before the call waits.
  template <class Op>
  Result<long> io(Dir d, const char* name, Op op, const std::function<void()>* beforeWait = nullptr);

  // Waits until the descriptor is ready for d, a wake arrives or the deadline of d passes.
  // Returns true if the descriptor was reported ready.
  bool wait(Dir d);
  // Makes a blocked wait of d return.
  void wake(Dir d);

  void setDeadline(Dir d, Time t);
  Time deadline(Dir d) const { return Time(Duration(deadline_[int(d)].load())); }
  bool deadlinePassed(Dir d) const;

  Error close();
  // Closes the state but leaves fd open; -1 when closed or in use.
  int detach();
  bool closed() const { return closedFlag_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }
  std::mutex& dirMutex(Dir d) { return dirMu_[int(d)]; }

  // From now on reads hand the datagrams of every source but peer to sink (none without it)
  // rather than to the reader. Set before the socket is shared.
  void divert(SockAddr peer, StraySink sink);
  // Whether the received data (datagrams of segment bytes each, the last one shorter) from from
  // went to the sink, or were dropped there.
  bool diverted(const SockAddr& from, std::span<const uint8_t> data, size_t segment) const;
  // A diverted socket's last act, before release closes it: the datagrams it holds unread, of
  // every source (peer's too), go to the sink. mu_ held, no call in progress.
  void passOnUnread();

  // Address text, looked up once and kept (so that it outlives Close).
  std::string localAddr();
  std::string remoteAddr();
  void cacheAddrs() {
    (void)localAddr();
    (void)remoteAddr();
  }

 private:
  State(int fd, int wakeRead, int wakeWrite) : fd_(fd), wake_{wakeRead, wakeWrite} {}
  Error enter();
  void leave();
  void release();  // closes the descriptors; mu_ held

  const int fd_;
  const int wake_[2];
  std::mutex mu_;  // guards refs_, closed_, released_
  int refs_ = 0;
  bool closed_ = false;
  bool released_ = false;
  bool detached_ = false;  // release leaves fd_ open
  std::atomic<bool> closedFlag_{false};
  std::atomic<int64_t> deadline_[2] = {0, 0};  // nanoseconds of Clock; 0 = none
  std::mutex dirMu_[2];
  std::mutex addrMu_;
  std::string local_, remote_;
  struct diversion {
    SockAddr peer;
    StraySink sink;
  };
  std::unique_ptr<const diversion> divert_;
};

template <class Op>
Result<long> Socket::State::io(Dir d, const char* name, Op op, const std::function<void()>* beforeWait) {
  Use use(*this);
  if (use.error()) return use.error();
  std::lock_guard<std::mutex> lock(dirMutex(d));
  for (;;) {
    if (closed()) return ErrClosed;
    if (deadlinePassed(d)) return ErrDeadlineExceeded;
    long n = op(fd_);
    if (n >= 0) return n;
    int e = LastSocketError();
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return Errno(e, name);
    if (beforeWait && *beforeWait) (*beforeWait)();
    wait(d);
  }
}

// Reaches the private parts of Socket and Listener from the socket files.
struct SocketAccess {
  static Socket wrap(std::shared_ptr<Socket::State> s) { return Socket(std::move(s)); }
  static Socket::State* state(const Socket& s) { return s.s_.get(); }
  static Socket& socket(Listener& l) { return l.sock_; }
  static std::string& unlinkPath(Listener& l) { return l.unlinkPath_; }
};

}  // namespace halvik::base
