#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace halvik::platform {

base::Error watchStopSignals(std::function<void(const std::string& name)> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return base::Errno(rc, "block stop signals");
  try {
    // Lives as long as the process: a signal may come at any time.
    std::thread([set, onStop = std::move(onStop)] {
      base::NameThread("signals");
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        onStop(sig == SIGINT ? "SIGINT" : "SIGTERM");
      }
    }).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return base::New(std::string("signal thread: ") + e.what());
  }
  return {};
}

}  // namespace halvik::platform
