// halvik-server: "serve --config FILE" runs the server until SIGINT or SIGTERM; the other
// commands are the operator's tools.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/operator_tool.h"
#include "server/service_unit.h"
#include "server/server.h"
#include "token/builtin.h"

namespace {

constexpr const char* kUsage =
    "usage: halvik-server serve --config FILE\n"
    "       halvik-server init --host H [--site S] [--config FILE]\n"
    "       halvik-server keygen [x25519|ed25519]\n"
    "       halvik-server token --config FILE --client PUB [--days N]\n"
    "       halvik-server access --config FILE --sub NAME [--days N] [--volume MB] "
    "[--referrer SUB] [--reward-days N]\n"
    "       halvik-server uri --config FILE [--host H] [--transports udp,tcp,reality] [--key PRIV]\n"
    "       halvik-server uri --config FILE --token yes [--key PRIV] [--days N]\n"
    "       halvik-server logs --config FILE --key PRIV|- [--install ID]\n"
    "       halvik-server revoke --config FILE --client PUB\n"
    "       halvik-server devices --config FILE --sub NAME\n"
    "       halvik-server usage --config FILE [--sub NAME]\n"
    "       halvik-server install --config FILE [--unit-dir DIR] [--enable yes|no]\n"
    "       halvik-server uninstall [--unit-dir DIR] [--enable yes|no]\n";

int fail(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

int serve(const halvik::server::ServerConfig& cfg) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask
  signal(SIGPIPE, SIG_IGN);
  auto srv = halvik::server::Server::Start(cfg);
  if (!srv) return fail(srv.error().text());
  for (const auto& a : (*srv)->UDPAddrs()) halvik::base::Logf("listening udp {}", a);
  for (const auto& a : (*srv)->TCPAddrs()) halvik::base::Logf("listening tcp {}", a);
  for (const auto& a : (*srv)->RealityAddrs()) halvik::base::Logf("listening reality {}", a);
  if (!(*srv)->MetricsAddr().empty()) halvik::base::Logf("listening metrics {}", (*srv)->MetricsAddr());
  int sig = 0;
  sigwait(&set, &sig);
  halvik::base::Logf("stopping on signal {}", sig);
  (*srv)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "keygen") {
    if (auto err = halvik::server::keygenCommand(args, std::cout)) return fail(err.text());
    return 0;
  }
  if (command == "install") {
    if (auto err = halvik::server::installCommand(args, std::cout)) return fail(err.text());
    return 0;
  }
  if (command == "uninstall") {
    if (auto err = halvik::server::uninstallCommand(args, std::cout)) return fail(err.text());
    return 0;
  }
  if (command == "init") {
    if (auto err = halvik::server::initCommand(args, std::cout)) return fail(err.text());
    return 0;
  }
  if (command != "serve" && command != "token" && command != "access" && command != "uri" &&
      command != "logs" && command != "revoke" && command != "devices" && command != "usage") {
    std::cerr << kUsage;
    return 2;
  }
  if (args.size() < 2 || args[0] != "--config") {
    std::cerr << kUsage;
    return 2;
  }
  auto cfg = halvik::server::LoadServerConfig(args[1]);
  if (!cfg) return fail(cfg.error().text());
  args.erase(args.begin(), args.begin() + 2);
  if (command == "serve") {
    if (!args.empty()) {
      std::cerr << kUsage;
      return 2;
    }
    return serve(*cfg);
  }
  if (command == "logs") {
    if (auto err = halvik::server::logsCommand(args, *cfg, std::cin, std::cout)) return fail(err.text());
    return 0;
  }
  if (auto err = halvik::server::configCommand(command, args, *cfg,
                                               halvik::token::BuiltinAccessTable(), std::cout))
    return fail(err.text());
  return 0;
}
