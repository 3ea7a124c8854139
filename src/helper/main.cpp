// halvik-helper: the command line of the service.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "helper/ctl.h"
#include "helper/exchange.h"
#include "helper/install.h"
#include "helper/listen.h"
#include "helper/service.h"
#include "helper/service_log.h"
#include "helper/shutdown.h"
#include "helper/version.h"
#include "platform/data_dir.h"
#include "platform/host.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"

namespace halvik::helper {
namespace {

constexpr const char* kUsage = "usage: halvik-helper install | uninstall | debug | ctl [json] | version\n";

// The request of "ctl": the arguments after the mode joined with spaces, or standard input.
std::string ctlRequest(int argc, char** argv) {
  std::string text;
  if (argc > 2) {
    for (int i = 2; i < argc; i++) {
      if (i > 2) text += ' ';
      text += argv[i];
    }
    return text;
  }
  char buf[4096];
  while (text.size() < kMaxRequest) {
    size_t n = std::fread(buf, 1, std::min(sizeof(buf), kMaxRequest - text.size()), stdin);
    if (n == 0) break;  // end of input, or a read error: what was read is the request
    text.append(buf, n);
  }
  return text;
}

// Stop signals that may come before the helper is listening: the first one is kept and acted
// on once it is.
class StopRequests {
 public:
  void request(const std::string& name) {
    std::shared_ptr<Shutdown> target;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) pending_ = name;
      target = target_;
    }
    if (target) target->run("signal " + name);
  }
  void attach(std::shared_ptr<Shutdown> target) {
    std::string pending;
    {
      std::lock_guard lock(mu_);
      target_ = target;
      pending = pending_;
    }
    if (!pending.empty()) target->run("signal " + pending);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Shutdown> target_;
  std::string pending_;
};

// "debug": the helper in the foreground until serve ends, which SIGINT and SIGTERM bring about
// through the same shutdown as the service's stop control.
int debugMode() {
  auto requests = std::make_shared<StopRequests>();
  if (base::Error err =
          platform::watchStopSignals([requests](const std::string& name) { requests->request(name); })) {
    base::Logf("{}", err.text());
    return 1;
  }
  auto l = listen();
  if (!l.ok()) {
    base::Logf("{}", l.error().text());
    return 1;
  }
  auto listening = std::make_shared<Listening>(std::move(*l));
  auto shutdown = std::make_shared<Shutdown>(listening);
  requests->attach(shutdown);
  serve(listening->h, listening->listener);
  shutdown->run("control socket closed");  // waits for a shutdown that a signal began
  return 0;
}

// The process as the service manager's service: the log goes to the log file (or stays on
// standard error when that cannot be opened).
int serviceMode() {
  (void)openLog(platform::DataDir());
  service_ s;
  if (base::Error err = platform::runService(kServiceName, s)) {
    base::Logf("{}", err.text());
    return 1;
  }
  return 0;
}

int installMode(std::string_view mode) {
  base::Error err;
  if (mode == "install") {
    err = install();
  } else {
    const std::string dir = platform::DataDir();
    auto host = platform::NewHost(platform::HostOptions{.dataDir = dir});
    err = uninstall(*host, dir);
  }
  if (err) {
    base::Logf("{}", err.text());
    return 1;
  }
  return 0;
}

int run(int argc, char** argv) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a peer gone away is an error value, not a signal
#endif
  auto asService = platform::startedByServiceManager();  // a failed test means no
  if (asService.ok() && *asService) return serviceMode();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string_view mode = argv[1];
  if (mode == "install" || mode == "uninstall") return installMode(mode);
  if (mode == "debug") return debugMode();
  if (mode == "ctl") {
    std::string sock = platform::SocketPath(platform::DataDir());
    if (base::Error err = ctl(ctlRequest(argc, argv), stdout, sock)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "version") {
    std::printf("%.*s\n", int(kVersion.size()), kVersion.data());
    return 0;
  }
  return 2;
}

}  // namespace
}  // namespace halvik::helper

int main(int argc, char** argv) { return halvik::helper::run(argc, argv); }
