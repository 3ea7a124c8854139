#include "tun/blocking_poll_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "tun/flow.h"
#include "tun/spawn.h"

namespace halvik::tun {
namespace {

// Bytes each direction holds for the other side.
constexpr size_t kHeld = 2 * (2 + kMaxDatagram);

class blockingPollStream final : public PollStream,
                                 public std::enable_shared_from_this<blockingPollStream> {
 public:
  explicit blockingPollStream(StreamPtr inner) : inner_(std::move(inner)) {}

  bool start(base::WaitGroup& wg) {
    auto self = shared_from_this();
    if (!spawn(wg, [self] { self->readLoop(); })) return false;
    if (!spawn(wg, [self] { self->writeLoop(); })) {
      Close();
      return false;
    }
    return true;
  }

  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::ErrClosed;
      closed_ = true;
    }
    cv_.notify_all();
    return inner_->Close();
  }
  base::Error CloseWrite() override {
    {
      std::lock_guard lock(mu_);
      endOut_ = true;
    }
    cv_.notify_all();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !in_.empty() || inEnd_ || closed_; });
    return takeLocked(lock, buf);
  }
  base::Error Write(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return out_.size() < kHeld || outErr_ || closed_; });
      auto n = putLocked(lock, bytes);
      if (!n) return n.error();
      bytes = bytes.subspan(*n);
    }
    return {};
  }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    return takeLocked(lock, buf);
  }
  base::Result<size_t> TryWrite(std::span<const uint8_t> bytes) override {
    std::unique_lock lock(mu_);
    return putLocked(lock, bytes);
  }
  void OnReady(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    hook_ = std::move(fn);
  }

 private:
  // Unlocks lock.
  base::Result<size_t> takeLocked(std::unique_lock<std::mutex>& lock, std::span<uint8_t> buf) {
    if (closed_) return base::ErrClosed;
    if (in_.empty()) {
      if (inEnd_) return inErr_ ? inErr_ : base::ErrEOF;
      return size_t{0};
    }
    size_t n = std::min(buf.size(), in_.size());
    std::memcpy(buf.data(), in_.data(), n);
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
    lock.unlock();
    cv_.notify_all();  // room for the reader thread
    return n;
  }
  base::Result<size_t> putLocked(std::unique_lock<std::mutex>& lock,
                                 std::span<const uint8_t> bytes) {
    if (closed_) return base::ErrClosed;
    if (outErr_) return outErr_;
    size_t n = std::min(bytes.size(), kHeld - std::min(kHeld, out_.size()));
    out_.insert(out_.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
    lock.unlock();
    if (n) cv_.notify_all();
    return n;
  }
  void ready() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
  }

  void readLoop() {
    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      size_t room;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return in_.size() < kHeld || closed_; });
        if (closed_) return;
        room = std::min(buf.size(), kHeld - in_.size());
      }
      auto n = inner_->Read(std::span<uint8_t>(buf.data(), room));
      {
        std::lock_guard lock(mu_);
        if (n) {
          in_.insert(in_.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
        } else {
          inEnd_ = true;
          if (!base::Is(n.error(), base::ErrEOF)) inErr_ = n.error();
        }
      }
      cv_.notify_all();
      ready();
      if (!n) return;
    }
  }

  void writeLoop() {
    std::vector<uint8_t> batch;
    for (;;) {
      bool end;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !out_.empty() || endOut_ || closed_; });
        if (closed_) return;
        batch.swap(out_);
        end = endOut_ && batch.empty();
      }
      cv_.notify_all();
      if (end) {
        inner_->CloseWrite();
        return;
      }
      base::Error err = inner_->Write(batch);
      batch.clear();
      if (err) {
        std::lock_guard lock(mu_);
        outErr_ = err;
      }
      cv_.notify_all();
      ready();  // room again, or the error
      if (err) return;
    }
  }

  const StreamPtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> in_, out_;
  bool inEnd_ = false, endOut_ = false, closed_ = false;
  base::Error inErr_, outErr_;
  std::function<void()> hook_;
};

}  // namespace

std::shared_ptr<PollStream> BlockingPollStream(StreamPtr inner, base::WaitGroup& wg) {
  auto s = std::make_shared<blockingPollStream>(inner);
  if (s->start(wg)) return s;
  inner->Close();
  return nullptr;
}

}  // namespace halvik::tun
