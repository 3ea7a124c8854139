// The helper as a service of the system's service manager: its control handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "helper/listen.h"
#include "platform/service_manager.h"

namespace halvik::helper {

inline constexpr std::string_view kStopServiceStop = "service stop";
inline constexpr std::string_view kStopServiceShutdown = "service shutdown";

class service_ : public platform::ServiceHandler {
 public:
  using Listen = std::function<base::Result<Listening>()>;
  // listen prepares the helper and its control socket; the real one unless a test gives its
  // own.
  explicit service_(Listen listen);
  service_();

  // Reports start-pending, listens, serves in a thread of its own and reports running with
  // stop and shutdown accepted. A stop or shutdown control reports stop-pending and shuts the
  // helper down with "service stop" or "service shutdown"; interrogate reports the status it
  // carries; other controls are ignored. The end of the controls shuts down as a stop does.
  // A failed listen is logged and gives the service-specific exit code 1.
  platform::ServiceExit Execute(const std::vector<std::string>& args,
                                base::Queue<platform::ServiceControl>& controls,
                                platform::ServiceStatusSink& status) override;

 private:
  Listen listen_;
};

}  // namespace halvik::helper
