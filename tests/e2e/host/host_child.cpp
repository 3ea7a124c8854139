// The host setup of one tunnel as the service runs it, for the end-to-end test, inside a
// network namespace:
//   host_e2e_child DIR up       opens a TUN adapter, runs up with direct routes, writes DIR/ready
//                               (the adapter's name), DIR/bound (the device protect binds a new
//                               socket to, and netType), waits for DIR/down to appear, runs down
//   host_e2e_child DIR cleanup  undoes what the state file in DIR records
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/log.h"
#include "host/net_state.h"
#include "host/state_file.h"
#include "tun/open.h"

using namespace halvik;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: host_e2e_child DIR up|cleanup\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string mode = argv[2];
  platform::HostOptions options;
  options.dataDir = dir.string();
  // The namespace's own copy, mounted over /etc/resolv.conf by ip netns exec.
  options.linuxDNS = platform::HostOptions::LinuxDNS::ResolvConf;
  auto host = platform::NewHost(options);
  const std::string statePath = host::StatePath(dir.string());

  if (mode == "cleanup") {
    host::cleanupLeftovers(*host, statePath);
    return 0;
  }
  if (mode != "up") return 2;
  auto opened = tun::Open("hvt" + std::to_string(::getpid() % 100000), 1500);
  if (!opened) {
    base::Logf("open: {}", opened.error());
    return 1;
  }
  host::UpResult r = host::up(host, statePath, opened->name, true);
  if (r.err) {
    base::Logf("up: {}", r.err);
    host::down(r.net);
    return 1;
  }
  {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    base::Error err = host::protect(*host, static_cast<uintptr_t>(fd));
    char name[IF_NAMESIZE + 1] = {};
    socklen_t len = sizeof name;
    ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
    ::close(fd);
    std::ofstream(dir / "bound") << (err ? err.text() : std::string(name)) << " " << host::netType(*host);
  }
  std::ofstream(dir / "ready.tmp") << opened->name;
  std::filesystem::rename(dir / "ready.tmp", dir / "ready");
  for (int i = 0; i < 6000 && !std::filesystem::exists(dir / "down"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  host::down(r.net);
  return 0;
}
