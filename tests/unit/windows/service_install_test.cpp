// Registering and removing the HalvikHelper service through the service control manager, the
// settings read back from it: halvik-helper.exe's install and uninstall commands, and
// installService in this process, where the optional-settings call is watched through its seam
// (Wine accepts the recovery actions but keeps none of them to read back).
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helper/install.h"
#include "platform/windows/service_config.h"

namespace halvik::platform {
namespace {

std::filesystem::path programDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

// Runs a program with arguments and returns its exit code (-1 when it could not start).
int runProgram(const std::filesystem::path& exe, const std::wstring& args) {
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = DWORD(-1);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return int(code);
}

struct registration {
  bool exists = false;
  std::wstring displayName, binaryPath, description;
  DWORD startType = 0, errorControl = 0, serviceType = 0;
};

registration readBack(const wchar_t* name) {
  registration r;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return r;
  SC_HANDLE s = OpenServiceW(scm, name, SERVICE_QUERY_CONFIG);
  if (s) {
    r.exists = true;
    DWORD need = 0;
    QueryServiceConfigW(s, nullptr, 0, &need);
    std::vector<BYTE> buf(need);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (QueryServiceConfigW(s, cfg, need, &need)) {
      r.displayName = cfg->lpDisplayName;
      r.binaryPath = cfg->lpBinaryPathName;
      r.startType = cfg->dwStartType;
      r.errorControl = cfg->dwErrorControl;
      r.serviceType = cfg->dwServiceType;
    }
    QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
    std::vector<BYTE> dbuf(need);
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
    if (QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, dbuf.data(), need, &need) && d->lpDescription)
      r.description = d->lpDescription;
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
  return r;
}

// What the seam saw: each call's level and the records it carried.
struct seen {
  std::vector<DWORD> levels;
  std::wstring description;
  DWORD resetPeriod = 0;
  std::vector<SC_ACTION> actions;
};
seen* watching = nullptr;

BOOL WINAPI recordingCall(SC_HANDLE service, DWORD level, LPVOID info) {
  watching->levels.push_back(level);
  if (level == SERVICE_CONFIG_DESCRIPTION) {
    watching->description = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
  } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    auto* fa = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
    watching->resetPeriod = fa->dwResetPeriod;
    watching->actions.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
  }
  return ChangeServiceConfig2W(service, level, info);
}

void expectRegistered(const registration& r, const std::filesystem::path& exe) {
  ASSERT_TRUE(r.exists);
  EXPECT_EQ(r.displayName, L"Halvik");
  EXPECT_EQ(r.description, L"Connects this computer through Halvik.");
  EXPECT_EQ(r.startType, DWORD(SERVICE_AUTO_START));
  EXPECT_EQ(r.errorControl, DWORD(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(r.serviceType & SERVICE_WIN32_OWN_PROCESS, DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(std::filesystem::path(r.binaryPath), exe);
}

// One test: the cases share the machine's one HalvikHelper service and must not overlap.
TEST(ServiceInstall, RegistersAndRemovesHalvikHelper) {
  const std::filesystem::path helper = programDir() / "halvik-helper.exe";
  ASSERT_TRUE(std::filesystem::exists(helper)) << helper;
  const std::wstring name = L"HalvikHelper";
  ASSERT_FALSE(readBack(name.c_str()).exists) << "left over from an earlier run";

  // The command line. Starting the service is the last step of install; under Wine the service
  // cannot come up (no AF_UNIX control socket), so only the registration is asked of it here.
  runProgram(helper, L"install");
  {
    SCOPED_TRACE("halvik-helper.exe install");
    expectRegistered(readBack(name.c_str()), helper);
  }
  EXPECT_EQ(runProgram(helper, L"uninstall"), 0);
  EXPECT_FALSE(readBack(name.c_str()).exists);
  EXPECT_EQ(runProgram(helper, L"uninstall"), 1) << "removing a missing service succeeded";

  // In this process, with the optional settings watched.
  seen calls;
  watching = &calls;
  ChangeServiceConfig2Call saved = changeServiceConfig2;
  changeServiceConfig2 = recordingCall;
  base::Error err = installService(helper::serviceRegistration(helper.string()));
  changeServiceConfig2 = saved;
  watching = nullptr;
  if (err) EXPECT_EQ(err.text().rfind("start service: ", 0), 0u) << err.text();
  {
    SCOPED_TRACE("installService");
    expectRegistered(readBack(name.c_str()), helper);
  }
  EXPECT_EQ(calls.levels, (std::vector<DWORD>{SERVICE_CONFIG_DESCRIPTION, SERVICE_CONFIG_FAILURE_ACTIONS}));
  EXPECT_EQ(calls.description, L"Connects this computer through Halvik.");
  EXPECT_EQ(calls.resetPeriod, 86400u);
  ASSERT_EQ(calls.actions.size(), 3u);
  const DWORD delays[] = {2000, 5000, 30000};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls.actions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(calls.actions[i].Delay, delays[i]);
  }

  EXPECT_FALSE(uninstallService("HalvikHelper"));
  EXPECT_FALSE(readBack(name.c_str()).exists);
  base::Error again = uninstallService("HalvikHelper");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.text().rfind("open service HalvikHelper", 0), 0u) << again.text();
}

}  // namespace
}  // namespace halvik::platform
