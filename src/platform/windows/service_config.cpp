#include "platform/windows/service_config.h"

#include "platform/windows/win_error.h"

namespace halvik::platform {

ChangeServiceConfig2Call changeServiceConfig2 = ChangeServiceConfig2W;

SERVICE_FAILURE_ACTIONSW failureActions(const ServiceRegistration& reg,
                                        std::vector<SC_ACTION>& actions) {
  actions.clear();
  for (std::chrono::seconds d : reg.restartDelays)
    actions.push_back(SC_ACTION{SC_ACTION_RESTART, DWORD(d.count() * 1000)});
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = DWORD(reg.failureCountReset.count());
  fa.lpRebootMsg = nullptr;
  fa.lpCommand = nullptr;
  fa.cActions = DWORD(actions.size());
  fa.lpsaActions = actions.data();
  return fa;
}

base::Error setDescription(SC_HANDLE service, const std::string& description) {
  std::wstring text = widen(description);
  SERVICE_DESCRIPTIONW d{text.data()};
  if (!changeServiceConfig2(service, SERVICE_CONFIG_DESCRIPTION, &d))
    return winError(GetLastError(), "set description");
  return {};
}

base::Error setRecoveryActions(SC_HANDLE service, const ServiceRegistration& reg) {
  std::vector<SC_ACTION> actions;
  SERVICE_FAILURE_ACTIONSW fa = failureActions(reg, actions);
  if (!changeServiceConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return winError(GetLastError(), "set recovery actions");
  return {};
}

}  // namespace halvik::platform
