// A network namespace whose default routes lead into a TUN device of this process, for the
// bridge's end-to-end test and benchmarks (root only).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../../support/shell.h"
#include "base/error.h"
#include "tun/open.h"

namespace halvik::tun::netns {

using halvik::testing::sh;

// Why the machine cannot run these tests, or "" when it can.
inline std::string unavailable() {
  if (::geteuid() != 0) return "needs root for a TUN device and a network namespace";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  int st = 0;
  sh("ip -V", &st);
  if (st != 0) return "no ip command";
  return "";
}

// The namespace "<prefix><pid>" with the TUN device inside it: 10.77.0.2/24 and fd77::2/64,
// default routes for both families. Removed with the object.
class TunNamespace {
 public:
  explicit TunNamespace(const std::string& prefix, int mtu = 1500)
      : name_(prefix + std::to_string(::getpid())) {
    if (sh("ip netns add " + name_) != "") {
      err_ = base::New("ip netns add " + name_ + " failed");
      return;
    }
    made_ = true;
    auto opened = Open(prefix.substr(0, 4) + std::to_string(::getpid() % 100000), mtu);
    if (!opened) {
      err_ = opened.error();
      return;
    }
    device_ = opened->device;
    dev_ = opened->name;
    std::vector<std::string> steps = {
        "ip link set " + dev_ + " netns " + name_,
        Exec("ip link set lo up"),
        Exec("ip addr add 10.77.0.2/24 dev " + dev_),
        Exec("ip -6 addr add fd77::2/64 dev " + dev_ + " nodad"),
        Exec("ip link set " + dev_ + " up"),
        Exec("ip route add default dev " + dev_),
        Exec("ip -6 route add default dev " + dev_)};
    for (const auto& s : steps)
      if (std::string out = sh(s); !out.empty()) {
        err_ = base::New(s + ": " + out);
        return;
      }
  }
  ~TunNamespace() {
    if (made_) sh("ip netns del " + name_);
  }

  const base::Error& error() const { return err_; }
  const std::string& name() const { return name_; }
  const std::string& device() const { return dev_; }
  std::shared_ptr<Device>& tun() { return device_; }
  // The command line that runs cmd inside the namespace.
  std::string Exec(const std::string& cmd) const { return "ip netns exec " + name_ + " " + cmd; }

  // Runs fn on a thread that has entered the namespace (sockets it makes live there).
  template <class F>
  void Run(F fn) const {
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  std::string name_, dev_;
  std::shared_ptr<Device> device_;
  base::Error err_;
  bool made_ = false;
};

}  // namespace halvik::tun::netns
