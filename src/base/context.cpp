/*
 * Carries cancellation and deadlines through a tree of shared State objects. An explicit cancel, a
 * parent's cancellation and an expired timer all end in State::cancel, where the first caller wins
 * and fixes the error. A child holds its parent strongly, while the parent's callback and the
 * timer hold the child weakly, so neither keeps an abandoned child alive. Callbacks registered
 * through AfterFunc run after done is set and outside the lock.
 */
#include "base/context.h"

#include <mutex>
#include <unordered_map>

#include "base/once_callback.h"
#include "base/select.h"
#include "base/timer.h"

namespace halvik::base {

struct Context::State {
  std::shared_ptr<State> parent;
  Time deadline;
  Event done;

  std::mutex mu;
  bool cancelled = false;  // guarded by mu
  Error err;               // written once under mu before done is set, read after done
  std::unordered_map<OnceCallback*, std::shared_ptr<OnceCallback>> callbacks;  // guarded by mu
  AfterFuncHandle parentLink;  // guarded by mu; cancels this context with its parent
  Timer timer;                 // guarded by mu; the deadline

  void cancel(const Error& e) {
    std::unordered_map<OnceCallback*, std::shared_ptr<OnceCallback>> run;
    AfterFuncHandle link;
    Timer t;
    {
      // Everything is moved out under mu and used after it is released, because callbacks may come
      // back to this context. err is written before done is set, which lets Err() read it without
      // the lock.
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      err = e;
      run.swap(callbacks);
      link = std::move(parentLink);
      t = std::move(timer);
    }
    done.Set();
    for (auto& entry : run) entry.second->Run();
    link.Stop();
    t.Stop();
  }
};

namespace {

// Stands in for contexts without state; never freed, so the reference stays valid during static
// destruction.
const Event& neverDone() {
  static const Event* e = new Event;
  return *e;
}

// Makes a child of parent that is cancelled along with it.
std::shared_ptr<Context::State> newChild(const Context& parent, Time deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->deadline = deadline;
  if (!s->parent) return s;
  std::weak_ptr<Context::State> weak = s;
  AfterFuncHandle link = AfterFunc(parent, [weak] {
    if (auto c = weak.lock()) c->cancel(c->parent->err);
  });
  std::lock_guard lock(s->mu);
  // If the parent was already cancelled, AfterFunc has run the callback by now. cancel() has then
  // already collected parentLink and would not see one stored later.
  if (!s->cancelled) s->parentLink = std::move(link);
  return s;
}

CancelFunc cancelFunc(const std::shared_ptr<Context::State>& s) {
  return [s] { s->cancel(ErrCanceled); };
}

}  // namespace

const Event& Context::Done() const { return state_ ? state_->done : neverDone(); }

Error Context::Err() const {
  if (!state_ || !state_->done.IsSet()) return Error();
  return state_->err;
}

Time Context::Deadline() const { return state_ ? state_->deadline : Time{}; }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent, parent.Deadline());
  return {Context(s), cancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  Time inherited = parent.Deadline();
  // With a parent due in 2 s and 5 s requested, the child reports 2 s and needs no timer, since
  // the parent's expiry reaches it.
  if (!IsZero(inherited) && inherited <= deadline) return WithCancel(parent);
  auto s = newChild(parent, deadline);
  if (Now() >= deadline) {
    s->cancel(ErrContextDeadline);
    return {Context(s), cancelFunc(s)};
  }
  std::weak_ptr<Context::State> weak = s;
  Timer t = Timer::At(deadline, [weak] {
    if (auto c = weak.lock()) c->cancel(ErrContextDeadline);
  });
  {
    std::lock_guard lock(s->mu);
    if (!s->cancelled) s->timer = std::move(t);
  }
  return {Context(s), cancelFunc(s)};
}

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& other) noexcept {
  if (this != &other) {
    Stop();
    ctx_ = std::move(other.ctx_);
    cb_ = std::move(other.cb_);
  }
  return *this;
}

bool AfterFuncHandle::Stop() {
  if (!cb_) return false;
  {
    std::lock_guard lock(ctx_->mu);
    ctx_->callbacks.erase(cb_.get());
  }
  bool stopped = cb_->Cancel();
  cb_.reset();
  ctx_.reset();
  return stopped;
}

AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn) {
  const std::shared_ptr<Context::State>& s = ctx.state();
  if (!s) return AfterFuncHandle();
  auto cb = std::make_shared<OnceCallback>(std::move(fn));
  {
    std::lock_guard lock(s->mu);
    // Checked under the lock that cancel() swaps the map under, so a callback is either collected
    // there or run below on the caller's thread, never missed.
    if (!s->cancelled) {
      s->callbacks.emplace(cb.get(), cb);
      return AfterFuncHandle(s, std::move(cb));
    }
  }
  cb->Run();
  return AfterFuncHandle(s, std::move(cb));
}

Error Sleep(const Context& ctx, Duration d) {
  if (Select({ctx.Done()}, Now() + d) == 0) return ctx.Err();
  return Error();
}

}  // namespace halvik::base
