#include "server/service_unit.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/quote.h"

extern char** environ;

namespace halvik::server {

using base::Error;
namespace fs = std::filesystem;

namespace {

// A path a unit line holds inside double quotes: absolute, without quotes, backslashes,
// specifiers (%), variables ($) or control characters.
bool unitSafe(const std::string& p) {
  if (p.empty() || p.front() != '/') return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '%' || c == '$') return false;
  return true;
}

base::Result<std::map<std::string, std::string>> unitOptions(const std::vector<std::string>& args,
                                                             std::initializer_list<const char*> allowed,
                                                             const char* command) {
  std::map<std::string, std::string> o{{"unit-dir", kUnitDir}, {"enable", "yes"}};
  for (size_t i = 0; i < args.size(); i += 2) {
    bool known = false;
    for (const char* a : allowed) known = known || args[i] == std::string("--") + a;
    if (!known) return base::Errorf("{}: unknown option {}", command, base::Quote(args[i]));
    if (i + 1 >= args.size()) return base::Errorf("{}: option {} needs a value", command, args[i]);
    o[args[i].substr(2)] = args[i + 1];
  }
  if (o["enable"] != "yes" && o["enable"] != "no") return base::Errorf("{}: --enable: want yes or no", command);
  return o;
}

// Runs argv (no shell) and waits; an error unless it exits 0.
Error run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ); rc != 0)
    return base::Errorf("{}: {}", argv[0], std::strerror(rc));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return base::Errorf("{}: {}", argv[0], std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Errorf("{} {}: failed", argv[0], argv[1]);
  return {};
}

}  // namespace

base::Result<std::string> serviceUnit(const unitSettings& s) {
  for (const std::string* p : {&s.binary, &s.config})
    if (!unitSafe(*p)) return base::Errorf("install: {} cannot go into a unit file", base::Quote(*p));
  const std::string dir = fs::path(s.config).parent_path().string();
  return "[Unit]\n"
         "Description=Halvik VPN server\n"
         "After=network-online.target postgresql.service\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"" + s.binary + "\" serve --config \"" + s.config + "\"\n"
         "User=" + s.user + "\n"
         "Group=" + s.user + "\n"
         "WorkingDirectory=\"" + dir + "\"\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=read-only\n"
         "ReadWritePaths=\"" + dir + "\"\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Error installCommand(const std::vector<std::string>& args, std::ostream& out) {
  auto o = unitOptions(args, {"config", "unit-dir", "enable"}, "install");
  if (!o) return o.error();
  if (!o->count("config")) return base::New("install: --config is required");
  std::error_code ec;
  const fs::path config = fs::absolute(o->at("config"), ec);
  if (ec || !fs::is_regular_file(config)) return base::Errorf("install: no config file {}", base::Quote(o->at("config")));
  const fs::path binary = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("install: own path: {}", ec.message());
  auto unit = serviceUnit({binary.string(), config.lexically_normal().string()});
  if (!unit) return unit.error();
  const bool enable = o->at("enable") == "yes";
  if (enable && !::getpwnam(kServiceUser)) {
    if (Error err = run({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                         kServiceUser}))
      return base::Errorf("install: {}", err);
  }
  const fs::path file = fs::path(o->at("unit-dir")) / kUnitName;
  {
    std::ofstream f(file, std::ios::trunc);
    f << *unit;
    if (!f.flush()) return base::Errorf("install: write {}", file.string());
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  out << "wrote " << file.string() << "\n";
  if (!enable) return {};
  // The config holds the server's keys: readable by the service user only.
  const passwd* pw = ::getpwnam(kServiceUser);
  if (!pw || ::chown(config.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    return base::Errorf("install: give {} to {}: {}", config.string(), kServiceUser, std::strerror(errno));
  for (const auto& argv : std::vector<std::vector<std::string>>{{"systemctl", "daemon-reload"},
                                                               {"systemctl", "enable", "--now", kUnitName}})
    if (Error err = run(argv)) return base::Errorf("install: {}", err);
  out << "enabled " << kUnitName << "\n";
  return {};
}

Error uninstallCommand(const std::vector<std::string>& args, std::ostream& out) {
  auto o = unitOptions(args, {"unit-dir", "enable"}, "uninstall");
  if (!o) return o.error();
  const bool enable = o->at("enable") == "yes";
  if (enable) {
    if (Error err = run({"systemctl", "disable", "--now", kUnitName})) return base::Errorf("uninstall: {}", err);
  }
  const fs::path file = fs::path(o->at("unit-dir")) / kUnitName;
  std::error_code ec;
  if (!fs::remove(file, ec)) {
    if (ec) return base::Errorf("uninstall: remove {}: {}", file.string(), ec.message());
    return base::Errorf("uninstall: no unit {}", file.string());
  }
  if (enable) {
    if (Error err = run({"systemctl", "daemon-reload"})) return base::Errorf("uninstall: {}", err);
  }
  out << "removed " << file.string() << "\n";
  return {};
}

}  // namespace halvik::server
