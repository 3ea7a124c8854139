// Registering and removing the service with the service control manager.
#include "platform/service_manager.h"

#include <windows.h>
#include <tlhelp32.h>

#include <memory>
#include <thread>

#include "platform/windows/service_config.h"
#include "platform/windows/win_error.h"

namespace halvik::platform {

namespace {

struct CloseServiceHandleOnExit {
  SC_HANDLE h;
  ~CloseServiceHandleOnExit() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

constexpr int kStopPolls = 50;
constexpr auto kStopPollInterval = std::chrono::milliseconds(200);

// Sends the stop control and waits up to 10 s for the service to report itself stopped; a
// service that does not stop in time is left as it is.
void stopService(SC_HANDLE service) {
  SERVICE_STATUS st{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &st)) return;
  for (int i = 0; i < kStopPolls && st.dwCurrentState != SERVICE_STOPPED; i++) {
    std::this_thread::sleep_for(kStopPollInterval);
    if (!QueryServiceStatus(service, &st)) return;
  }
}

// The binary path as the service control manager runs it: quoted when it holds a space or a
// tab, or always when quoteAlways.
std::wstring commandLine(const std::string& path, bool quoteAlways) {
  std::wstring w = widen(path);
  if (quoteAlways || w.find_first_of(L" \t") != std::wstring::npos) return L"\"" + w + L"\"";
  return w;
}

// Points an existing service at path; every other setting stays as it is.
base::Error setBinaryPath(SC_HANDLE service, const std::string& path) {
  DWORD need = 0;
  QueryServiceConfigW(service, nullptr, 0, &need);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return winError(GetLastError(), "read config");
  auto buf = std::make_unique<BYTE[]>(need);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.get());
  if (!QueryServiceConfigW(service, cfg, need, &need)) return winError(GetLastError(), "read config");
  std::wstring binary = commandLine(path, true);
  if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return winError(GetLastError(), "write config");
  return {};
}

}  // namespace

base::Error installService(const ServiceRegistration& reg) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return winError(GetLastError(), "open service manager");
  CloseServiceHandleOnExit closeScm{scm};

  const std::wstring name = widen(reg.name);
  SC_HANDLE service = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    const std::wstring display = widen(reg.displayName);
    const std::wstring binary = commandLine(reg.binaryPath, false);
    service = CreateServiceW(scm, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                             binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) return winError(GetLastError(), "create service " + reg.name);
    CloseServiceHandleOnExit closeService{service};
    (void)setDescription(service, reg.description);
    (void)setRecoveryActions(service, reg);
    if (!StartServiceW(service, 0, nullptr)) return winError(GetLastError(), "start service");
    return {};
  }
  CloseServiceHandleOnExit closeService{service};
  stopService(service);
  if (base::Error err = setBinaryPath(service, reg.binaryPath)) return err;
  (void)setRecoveryActions(service, reg);
  if (!StartServiceW(service, 0, nullptr)) return winError(GetLastError(), "start service");
  return {};
}

base::Error uninstallService(const std::string& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return winError(GetLastError(), "open service manager");
  CloseServiceHandleOnExit closeScm{scm};
  SC_HANDLE service = OpenServiceW(scm, widen(name).c_str(), SERVICE_ALL_ACCESS);
  if (service == nullptr) return winError(GetLastError(), "open service " + name);
  CloseServiceHandleOnExit closeService{service};
  stopService(service);
  if (!DeleteService(service)) return winError(GetLastError(), "delete service " + name);
  return {};
}

base::Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return winError(GetLastError(), "executable path");
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// A service process runs in session 0 and was started by the service control manager,
// services.exe in the system folder.
base::Result<bool> startedByServiceManager() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return winError(GetLastError());
  if (session != 0) return false;

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return winError(GetLastError(), "process snapshot");
  DWORD parent = 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof(pe);
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == GetCurrentProcessId()) {
      parent = pe.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  if (parent == 0) return false;

  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (p == nullptr) return winError(GetLastError(), "open parent process");
  std::wstring image(MAX_PATH, L'\0');
  DWORD size = DWORD(image.size());
  BOOL ok = QueryFullProcessImageNameW(p, 0, image.data(), &size);
  CloseHandle(p);
  if (!ok) return winError(GetLastError(), "parent image");
  image.resize(size);

  std::wstring sys(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(sys.data(), UINT(sys.size()));
  if (n == 0 || n >= sys.size()) return winError(GetLastError(), "system folder");
  sys.resize(n);
  const std::wstring want = sys + L"\\services.exe";
  return CompareStringOrdinal(image.c_str(), int(image.size()), want.c_str(), int(want.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace halvik::platform
