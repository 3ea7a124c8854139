#include "base/detached_thread.h"

#include <pthread.h>

#include <memory>

namespace halvik::base {
namespace {

void* runDetached(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Error StartDetached(std::function<void()> fn) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) return Errno(e, "pthread_attr_init");
  int e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t t;
  if (!e) e = pthread_create(&t, &attr, runDetached, arg.get());
  pthread_attr_destroy(&attr);
  if (e) return Errno(e, "pthread_create");
  arg.release();  // the thread's now
  return {};
}

}  // namespace halvik::base
