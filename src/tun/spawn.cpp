#include "tun/spawn.h"

#include <system_error>
#include <thread>

#include "base/detached_thread.h"
#include "base/thread_name.h"

namespace halvik::tun {

bool spawn(base::WaitGroup& wg, std::function<void()> fn) {
  wg.Add();
  base::Error err = base::StartDetached([&wg, fn = std::move(fn)]() mutable {
    base::NameThread("halvik-relay");
    fn();
    fn = nullptr;  // what fn holds goes before the waiter may return
    wg.Done();
  });
  if (err) wg.Done();
  return !err;
}

bool startThread(std::thread& t, std::function<void()> fn) {
  try {
    t = std::thread(std::move(fn));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace halvik::tun
