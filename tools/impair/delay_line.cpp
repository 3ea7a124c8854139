#include "impair/delay_line.h"

#include <utility>

#include "base/select.h"

namespace halvik::impair {

namespace {
constexpr size_t kMaxPooled = 4096;
}  // namespace

DelayLine::DelayLine(Deliver deliver) : deliver_(std::move(deliver)), thread_([this] { run(); }) {}

DelayLine::~DelayLine() { stop(); }

void DelayLine::stop() {
  stopped_.Set();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::vector<uint8_t> DelayLine::buffer(size_t n) {
  std::vector<uint8_t> b;
  {
    std::lock_guard lock(mu_);
    if (!pool_.empty()) {
      b = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  b.resize(n);
  return b;
}

void DelayLine::recycle(std::vector<uint8_t> data) {
  std::lock_guard lock(mu_);
  if (pool_.size() < kMaxPooled) pool_.push_back(std::move(data));
}

void DelayLine::push(base::Time at, std::vector<uint8_t> data, void* target, bool fin) {
  {
    std::lock_guard lock(mu_);
    pending_ += data.size();
    held_.push(Departure{at, order_++, std::move(data), target, fin});
  }
  wake_.Put();
}

size_t DelayLine::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool DelayLine::waitBelow(size_t limit, const base::Event& stop) {
  while (true) {
    if (stop.IsSet() || stopped_.IsSet()) return false;
    if (pending() < limit) return true;
    base::Select({stop, stopped_, drained_.Ready()});
  }
}

void DelayLine::run() {
  while (!stopped_.IsSet()) {
    base::Time deadline{};
    std::unique_lock lock(mu_);
    if (!held_.empty()) {
      if (held_.top().at <= base::Now()) {
        // priority_queue::top is const; the element is moved out just before it is popped.
        Departure d = std::move(const_cast<Departure&>(held_.top()));
        held_.pop();
        lock.unlock();
        deliver_(d);
        lock.lock();
        pending_ -= d.data.size();
        lock.unlock();
        drained_.Put();
        recycle(std::move(d.data));
        continue;
      }
      deadline = held_.top().at;
    }
    lock.unlock();
    base::Select({stopped_, wake_.Ready()}, deadline);
  }
}

}  // namespace halvik::impair
