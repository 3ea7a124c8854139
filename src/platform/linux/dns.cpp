#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/linux/command.h"
#include "platform/linux/linux_host.h"
#include "platform/linux/resolv_conf.h"

namespace halvik::platform {

namespace {

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errno(errno, "open " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rewrites the file in place: /etc/resolv.conf may be a mount point (as in a network
// namespace), which a rename cannot replace.
base::Error writeInPlace(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return base::Errno(errno, "open " + path);
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Errno(e, "write " + path);
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  if (::close(fd) != 0) return base::Errno(errno, "close " + path);
  return {};
}

std::string ifName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(index, name) ? std::string(name) : std::string();
}

bool ofFamily(const base::IPAddr& a, Family f) { return f == Family::V4 ? a.is4() : a.is6(); }

// systemd-resolved is the machine's resolver when the resolver file sends every lookup to its
// stub (127.0.0.53, or 127.0.0.54) and resolvectl answers. The file decides, not the service's
// presence: a network namespace with a file of its own is not served by the machine's resolved.
bool resolvedServes(const std::string& resolvConf) {
  auto text = readFile(resolvConf);
  if (!text) return false;
  auto servers = resolvNameservers(*text);
  if (servers.empty()) return false;
  for (const auto& a : servers)
    if (a.String() != "127.0.0.53" && a.String() != "127.0.0.54") return false;
  return runCommand({"resolvectl", "--version"}).ok();
}

}  // namespace

LinuxHost::LinuxHost(HostOptions options)
    : options_(std::move(options)),
      resolved_(options_.linuxDNS == HostOptions::LinuxDNS::Resolved ||
                (options_.linuxDNS == HostOptions::LinuxDNS::Auto && resolvedServes(options_.resolvConf))) {}

std::string LinuxHost::savedResolvConf() const {
  return (std::filesystem::path(options_.dataDir) / "resolv.conf.saved").string();
}

base::Error LinuxHost::setResolvConf(Family family, const std::vector<base::IPAddr>& servers) {
  std::lock_guard lock(fileMu_);
  auto current = readFile(options_.resolvConf);
  if (!current) return current.error();
  const std::string saved = savedResolvConf();
  auto original = readFile(saved);
  if (!original) {
    // Kept before the first change, and across a crash, so that the bytes can come back.
    if (base::Error err = WriteFileAtomic(saved, *current)) return err;
    original = *current;
  }
  std::string next = resolvWithNameservers(*current, family, servers);
  const bool back = resolvNameservers(next) == resolvNameservers(*original);
  if (base::Error err = writeInPlace(options_.resolvConf, back ? *original : next)) return err;
  if (back) std::filesystem::remove(saved);
  return {};
}

base::Result<std::vector<base::IPAddr>> LinuxHost::resolvedServers(const std::string& name) {
  // "Link 2 (eth0): 192.168.1.1 fe80::1%2"
  auto out = runCommand({"resolvectl", "dns", name});
  if (!out) return out.error();
  std::vector<base::IPAddr> list;
  size_t colon = out->find(':');
  std::istringstream words(colon == std::string::npos ? std::string() : out->substr(colon + 1));
  for (std::string w; words >> w;) {
    w = w.substr(0, w.find('%'));
    w = w.substr(0, w.find('#'));
    if (auto a = base::IPAddr::Parse(w)) list.push_back(*a);
  }
  return list;
}

base::Error LinuxHost::setDNS(Luid luid, Family family, const std::vector<base::IPAddr>& servers,
                              SearchList search) {
  if (!resolved_) {
    if (luid == kResolvConfLuid) return setResolvConf(family, servers);
    // Links have no servers of their own here.
    if (ifName(static_cast<uint32_t>(luid)).empty()) return base::Errorf("interface {}: {}", luid, ErrNotFound);
    return {};
  }
  const std::string name = ifName(static_cast<uint32_t>(luid));
  if (name.empty()) return base::Errorf("interface {}: {}", luid, ErrNotFound);
  // resolvectl sets a link's servers of both families at once: keep the other family's.
  auto now = resolvedServers(name);
  if (!now) return now.error();
  std::vector<std::string> argv{"resolvectl", "dns", name};
  for (const auto& a : servers) argv.push_back(a.String());
  for (const auto& a : *now)
    if (!ofFamily(a, family)) argv.push_back(a.String());
  if (argv.size() == 3) argv.push_back("");
  if (auto r = runCommand(argv); !r) return r.error();
  if (search == SearchList::Clear) {
    // No search domains, and the tunnel takes every name ("~.").
    if (auto r = runCommand({"resolvectl", "domain", name, "~."}); !r) return r.error();
  }
  return {};
}

std::optional<std::string> LinuxHost::nameServer(Luid luid, Family family) {
  std::vector<base::IPAddr> list;
  if (!resolved_) {
    if (luid != kResolvConfLuid) return std::nullopt;
    std::lock_guard lock(fileMu_);
    auto text = readFile(savedResolvConf());
    if (!text) text = readFile(options_.resolvConf);
    if (!text) return std::nullopt;
    list = resolvNameservers(*text, family);
  } else {
    const std::string name = ifName(static_cast<uint32_t>(luid));
    if (name.empty()) return std::nullopt;
    auto all = resolvedServers(name);
    if (!all) return std::nullopt;
    for (const auto& a : *all)
      if (ofFamily(a, family)) list.push_back(a);
  }
  std::string text;
  for (const auto& a : list) {
    if (!text.empty()) text += ' ';
    text += a.String();
  }
  return text;
}

std::string LinuxHost::settingsKey(Luid luid) {
  if (luid == kResolvConfLuid) return "resolv.conf";
  return ifName(static_cast<uint32_t>(luid));
}

base::Error LinuxHost::writeStoredDNS(const std::string& key, Family family,
                                      const std::vector<base::IPAddr>& servers) {
  if (key == "resolv.conf" && !resolved_) return setResolvConf(family, servers);
  // A link's servers in systemd-resolved go with the link; nothing outlives it.
  return {};
}

void LinuxHost::flushDNS() {
  if (resolved_) (void)runCommand({"resolvectl", "flush-caches"});
}

}  // namespace halvik::platform
