// PerThread<Tag, T>(): an object of the calling thread, value-initialised on first use and
// destroyed when the thread ends; Tag tells apart objects of one type.
//
// mingw-w64 runs the destructors of thread_local objects after it has freed the thread's
// emulated thread-local storage, so a thread_local with a destructor writes to freed memory when
// its thread ends. The object lives on the heap instead, destroyed by a thread key's destructor.
#pragma once

#include <pthread.h>

namespace halvik::base {

template <class Tag, class T>
T& PerThread() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* p) { delete static_cast<T*>(p); });
    return k;
  }();
  auto* p = static_cast<T*>(pthread_getspecific(key));
  if (!p) {
    p = new T{};
    pthread_setspecific(key, p);
  }
  return *p;
}

}  // namespace halvik::base
