// Running under the service control manager: the dispatcher, the control handler and the
// status reports. The handler itself (ServiceHandler) is the helper's.
#include <windows.h>

#include <mutex>

#include "platform/service_manager.h"
#include "platform/windows/win_error.h"

namespace halvik::platform {

namespace {

constexpr DWORD kPendingWaitHint = 30000;  // ms the manager waits between pending reports

// Reports the handler's states to the manager and remembers the last one for interrogate.
class ScmStatus : public ServiceStatusSink {
 public:
  void attach(SERVICE_STATUS_HANDLE h) {
    std::lock_guard lock(mu_);
    h_ = h;
  }

  void report(const ServiceStatus& s) override {
    std::lock_guard lock(mu_);
    last_ = s;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = stateCode(s.state);
    st.dwControlsAccepted = s.acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (s.state == ServiceState::StartPending || s.state == ServiceState::StopPending) {
      st.dwCheckPoint = ++checkPoint_;
      st.dwWaitHint = kPendingWaitHint;
    }
    SetServiceStatus(h_, &st);
  }

  void stopped(const ServiceExit& e) {
    std::lock_guard lock(mu_);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = SERVICE_STOPPED;
    st.dwWin32ExitCode = e.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : e.code;
    st.dwServiceSpecificExitCode = e.serviceSpecific ? e.code : 0;
    SetServiceStatus(h_, &st);
  }

  ServiceStatus last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  static DWORD stateCode(ServiceState s) {
    switch (s) {
      case ServiceState::StartPending: return SERVICE_START_PENDING;
      case ServiceState::Running: return SERVICE_RUNNING;
      case ServiceState::StopPending: return SERVICE_STOP_PENDING;
      case ServiceState::Stopped: return SERVICE_STOPPED;
    }
    return SERVICE_STOPPED;
  }

  SERVICE_STATUS_HANDLE h_ = nullptr;
  std::mutex mu_;
  ServiceStatus last_;
  DWORD checkPoint_ = 0;
};

// What the dispatcher's ServiceMain needs; it takes no argument of ours.
struct Running {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  base::Queue<ServiceControl> controls{16};
  ScmStatus* status = nullptr;
};
Running* running = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* r = static_cast<Running*>(context);
  ServiceControl c;
  c.current = r->status->last();
  switch (control) {
    case SERVICE_CONTROL_STOP: c.kind = ServiceControlKind::Stop; break;
    case SERVICE_CONTROL_SHUTDOWN: c.kind = ServiceControlKind::Shutdown; break;
    case SERVICE_CONTROL_INTERROGATE: c.kind = ServiceControlKind::Interrogate; break;
    default: c.kind = ServiceControlKind::Other; break;
  }
  (void)r->controls.TryPush(c);  // the manager's thread must not block
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Running* r = running;
  ScmStatus status;  // before the handler exists: a control may come at once
  r->status = &status;
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(r->name.c_str(), controlHandler, r);
  if (h == nullptr) return;
  status.attach(h);
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; i++) args.push_back(narrow(argv[i]));
  ServiceExit e = r->handler->Execute(args, r->controls, status);
  r->controls.Close();
  status.stopped(e);
}

}  // namespace

base::Error runService(const std::string& name, ServiceHandler& handler) {
  Running r;
  r.name = widen(name);
  r.handler = &handler;
  running = &r;
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  running = nullptr;
  if (!ok) return winError(GetLastError(), "service dispatcher");
  return {};
}

}  // namespace halvik::platform
