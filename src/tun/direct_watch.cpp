#include "tun/direct_watch.h"

#include <array>

#include "base/thread_name.h"
#include "tun/spawn.h"

namespace halvik::tun {
namespace {

const base::Error errStopped = base::New("tun: direct sockets are closed");

}  // namespace

base::Result<uint64_t> directWatch::watch(base::Socket sock, std::function<void()> readable) {
  std::lock_guard lock(mu_);
  if (stopped_) return errStopped;
  if (!poller_) {
    auto p = base::Poller::Make();
    if (!p) return p.error();
    poller_ = std::move(*p);
    if (!startThread(thread_, [this] { loop(); })) {
      poller_.reset();
      return base::New("tun: no thread for the direct sockets");
    }
  }
  uint64_t key = next_++;
  auto e = std::make_shared<entry>();
  e->sock = std::move(sock);
  e->readable = std::move(readable);
  entries_.emplace(key, std::move(e));
  rearmed_.push_back(key);
  poller_->Wake();
  return key;
}

void directWatch::rearm(uint64_t key) {
  std::lock_guard lock(mu_);
  if (!poller_) return;
  rearmed_.push_back(key);
  poller_->Wake();
}

void directWatch::forget(uint64_t key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  retired_.push_back(std::move(it->second));
  entries_.erase(it);
  poller_->Wake();
}

void directWatch::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (poller_) poller_->Wake();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  apply();
  for (auto& [key, e] : entries_)
    if (e->watched) (void)poller_->Remove(e->sock.fd());
  entries_.clear();
}

void directWatch::apply() {
  for (uint64_t key : rearmed_) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second->watched) continue;
    entry& e = *it->second;
    e.watched = !poller_->Add(e.sock.fd(), key, true, false);
  }
  rearmed_.clear();
  for (auto& e : retired_)
    if (e->watched) (void)poller_->Remove(e->sock.fd());
  retired_.clear();  // closes their sockets
}

void directWatch::loop() {
  base::NameThread("halvik-udpdirect");
  std::array<base::Poller::Event, 64> events;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      apply();
    }
    auto n = poller_->Wait(events, base::Duration(-1));
    if (!n) return;
    for (size_t i = 0; i < *n; ++i) {
      std::shared_ptr<entry> ready;  // its callback is set once, at watch
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(events[i].key);
        if (it == entries_.end() || !it->second->watched) continue;
        entry& e = *it->second;
        (void)poller_->Remove(e.sock.fd());
        e.watched = false;
        ready = it->second;
      }
      ready->readable();
    }
  }
}

}  // namespace halvik::tun
