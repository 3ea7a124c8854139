// halvik-helper: the command line of the service.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.h"
#include "helper/ctl.h"
#include "helper/exchange.h"
#include "helper/listen.h"
#include "helper/ops.h"
#include "helper/version.h"
#include "platform/data_dir.h"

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

int debugMode() {
  auto l = listen();
  if (!l.ok()) {
    base::Logf("{}", l.error().text());
    return 1;
  }
  serve(l->h, l->listener);
  return 0;
}

int run(int argc, char** argv) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a peer gone away is an error value, not a signal
#endif
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string_view mode = argv[1];
  if (mode == "install" || mode == "uninstall") {
    base::Logf("{}", notImplementedYet(mode).text());
    return 1;
  }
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
