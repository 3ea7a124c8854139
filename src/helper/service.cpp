#include "helper/service.h"

#include <memory>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"
#include "helper/shutdown.h"

namespace halvik::helper {

using platform::ServiceControlKind;
using platform::ServiceState;

service_::service_(Listen listen) : listen_(std::move(listen)) {}
service_::service_() : service_([] { return listen(); }) {}

platform::ServiceExit service_::Execute(const std::vector<std::string>&,
                                        base::Queue<platform::ServiceControl>& controls,
                                        platform::ServiceStatusSink& status) {
  status.report({ServiceState::StartPending, false});
  auto listening = listen_();
  if (!listening.ok()) {
    base::Logf("{}", listening.error().text());
    return {.serviceSpecific = true, .code = 1};
  }
  auto l = std::make_shared<Listening>(std::move(*listening));
  Shutdown shutdown(l);
  std::thread server;
  try {
    server = std::thread([l] {
      base::NameThread("serve");
      serve(l->h, l->listener);
    });
  } catch (const std::system_error& e) {
    base::Logf("serve: {}", e.what());
    shutdown.run(kStopServiceStop);
    return {.serviceSpecific = true, .code = 1};
  }
  status.report({ServiceState::Running, true});

  std::string_view reason = kStopServiceStop;
  while (auto c = controls.Pop()) {
    if (c->kind == ServiceControlKind::Interrogate) {
      status.report(c->current);
      continue;
    }
    if (c->kind == ServiceControlKind::Stop || c->kind == ServiceControlKind::Shutdown) {
      status.report({ServiceState::StopPending, false});
      if (c->kind == ServiceControlKind::Shutdown) reason = kStopServiceShutdown;
      break;
    }
  }
  shutdown.run(reason);
  server.join();
  return {};
}

}  // namespace halvik::helper
