// PerThread<Tag, T>(): an object of the calling thread, value-initialised on first use and
// destroyed when the thread ends; Tag tells apart objects of one type.
#pragma once

namespace halvik::base {

template <class Tag, class T>
T& PerThread() {
  thread_local T value{};
  return value;
}

}  // namespace halvik::base
