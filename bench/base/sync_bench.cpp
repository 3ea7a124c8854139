// Signal and Queue against the plain mutex-and-condition-variable forms they replace.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/queue.h"
#include "base/select.h"
#include "base/signal.h"

namespace {

using halvik::base::Context;
using halvik::base::Queue;
using halvik::base::Select;
using halvik::base::Signal;

// The baseline: a flag under a mutex with a condition variable.
class PlainSignal {
 public:
  void Put() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_one();
  }
  bool TryTake() {
    std::lock_guard lock(mu_);
    bool p = pending_;
    pending_ = false;
    return p;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// The baseline queue: a deque under a mutex, allocating as it grows.
template <class T>
class PlainQueue {
 public:
  explicit PlainQueue(size_t cap) : cap_(cap) {}
  void Push(T v) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < cap_; });
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
  }
  T Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
  size_t cap_;
};

template <class S>
void BM_PutWhilePending(benchmark::State& state) {
  S s;
  s.Put();
  for (auto _ : state) s.Put();
}
BENCHMARK_TEMPLATE(BM_PutWhilePending, Signal);
BENCHMARK_TEMPLATE(BM_PutWhilePending, PlainSignal);

template <class S>
void BM_PutTake(benchmark::State& state) {
  S s;
  for (auto _ : state) {
    s.Put();
    benchmark::DoNotOptimize(s.TryTake());
  }
}
BENCHMARK_TEMPLATE(BM_PutTake, Signal);
BENCHMARK_TEMPLATE(BM_PutTake, PlainSignal);

// A wake-up round trip between two threads.
template <class S>
void BM_PingPong(benchmark::State& state) {
  S ping, pong;
  bool stop = false;
  std::thread peer([&] {
    for (;;) {
      ping.Wait();
      if (stop) return;
      pong.Put();
    }
  });
  for (auto _ : state) {
    ping.Put();
    pong.Wait();
  }
  stop = true;
  ping.Put();
  peer.join();
}
BENCHMARK_TEMPLATE(BM_PingPong, Signal)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, PlainSignal)->UseRealTime();

// The send loop's wait when its wake signal is already pending: no registration at all.
void BM_SelectReady(benchmark::State& state) {
  Signal wake;
  Context ctx;
  Queue<int> q(1);
  for (auto _ : state) {
    wake.Put();
    benchmark::DoNotOptimize(Select({ctx.Done(), wake.Ready(), q.Readable()}));
  }
}
BENCHMARK(BM_SelectReady);

// A round trip between two threads that each wait in a three-case Select.
void BM_SelectPingPong(benchmark::State& state) {
  Signal ping, pong;
  Context ctx;
  Queue<int> q(1);
  bool stop = false;
  std::thread peer([&] {
    for (;;) {
      Select({ctx.Done(), ping.Ready(), q.Readable()});
      if (stop) return;
      pong.Put();
    }
  });
  for (auto _ : state) {
    ping.Put();
    Select({ctx.Done(), pong.Ready(), q.Readable()});
  }
  stop = true;
  ping.Put();
  peer.join();
}
BENCHMARK(BM_SelectPingPong)->UseRealTime();

void BM_QueuePushPop(benchmark::State& state) {
  Queue<int> q(64);
  for (auto _ : state) {
    q.TryPush(1);
    benchmark::DoNotOptimize(q.TryPop());
  }
}
BENCHMARK(BM_QueuePushPop);

void BM_PlainQueuePushPop(benchmark::State& state) {
  PlainQueue<int> q(64);
  for (auto _ : state) {
    q.Push(1);
    benchmark::DoNotOptimize(q.Pop());
  }
}
BENCHMARK(BM_PlainQueuePushPop);

// Items per second from one producer thread to one consumer through a queue of 64.
void BM_QueueAcrossThreads(benchmark::State& state) {
  Queue<int> q(64);
  std::thread consumer([&] {
    while (q.Pop()) {
    }
  });
  for (auto _ : state) q.Push(1);
  q.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueAcrossThreads)->UseRealTime();

void BM_PlainQueueAcrossThreads(benchmark::State& state) {
  PlainQueue<int> q(64);
  std::thread consumer([&] {
    while (q.Pop() >= 0) {
    }
  });
  for (auto _ : state) q.Push(1);
  q.Push(-1);
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainQueueAcrossThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
