#include "platform/stop_signals.h"

#include <windows.h>

#include <mutex>

#include "platform/windows/win_error.h"

namespace halvik::platform {

namespace {

std::mutex handlerMu;
std::function<void(const std::string&)>* handler = nullptr;  // set once, kept to the end

const char* eventName(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: return "ctrl-c";
    case CTRL_BREAK_EVENT: return "ctrl-break";
    case CTRL_CLOSE_EVENT: return "console closed";
    case CTRL_LOGOFF_EVENT: return "log-off";
    case CTRL_SHUTDOWN_EVENT: return "shutdown";
    default: return nullptr;
  }
}

// Runs on a thread that the system starts for the event; the process may be ended once it
// returns, so onStop runs to its end first.
BOOL WINAPI consoleHandler(DWORD type) {
  const char* name = eventName(type);
  if (name == nullptr) return FALSE;
  std::function<void(const std::string&)>* h;
  {
    std::lock_guard lock(handlerMu);
    h = handler;
  }
  if (h == nullptr) return FALSE;
  (*h)(name);
  return TRUE;
}

}  // namespace

base::Error watchStopSignals(std::function<void(const std::string& name)> onStop) {
  {
    std::lock_guard lock(handlerMu);
    if (handler != nullptr) return base::New("stop signals are watched already");
    handler = new std::function<void(const std::string&)>(std::move(onStop));
  }
  if (!SetConsoleCtrlHandler(consoleHandler, TRUE)) return winError(GetLastError(), "console handler");
  return {};
}

}  // namespace halvik::platform
