// The optional service settings that ChangeServiceConfig2 writes: description and recovery.
// The call goes through a replaceable pointer, so a test can see its arguments (Wine accepts
// the recovery actions but keeps none of them).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service_manager.h"

namespace halvik::platform {

using ChangeServiceConfig2Call = BOOL(WINAPI*)(SC_HANDLE service, DWORD level, LPVOID info);

// ChangeServiceConfig2W unless a test replaced it.
extern ChangeServiceConfig2Call changeServiceConfig2;

// The recovery actions of reg: one restart per delay, in milliseconds, and the reset period in
// seconds. actions is the storage that the returned record points into.
SERVICE_FAILURE_ACTIONSW failureActions(const ServiceRegistration& reg,
                                        std::vector<SC_ACTION>& actions);

base::Error setDescription(SC_HANDLE service, const std::string& description);
base::Error setRecoveryActions(SC_HANDLE service, const ServiceRegistration& reg);

}  // namespace halvik::platform
