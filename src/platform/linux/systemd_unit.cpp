#include "platform/linux/systemd_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/quote.h"
#include "platform/linux/command.h"

namespace halvik::platform {

namespace {

namespace fs = std::filesystem;

// RestartSteps and RestartMaxDelaySec arrived with systemd 254.
constexpr int kSteppedRestartVersion = 254;

// Unit files expand "%" specifiers in most settings and "$" variables in command lines.
std::string escapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

base::Error checkPrintable(std::string_view what, std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Errorf("{} {} cannot be written in a unit file", what, base::Quote(s));
  return {};
}

base::Result<std::string> execStart(const std::string& binary) {
  if (base::Error err = checkPrintable("binary path", binary)) return err;
  std::string quoted = "\"";
  for (char c : binary) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '$') quoted += '$';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\" debug";
}

// The [Service] settings that install owns, in the order they are written.
base::Result<std::vector<std::pair<std::string, std::string>>> ownedSettings(
    const ServiceRegistration& reg, int version) {
  auto exec = execStart(reg.binaryPath);
  if (!exec.ok()) return exec.error();
  if (reg.restartDelays.empty()) return base::New("no restart delay");
  auto secs = [](std::chrono::seconds d) { return std::to_string(d.count()) + "s"; };
  std::vector<std::pair<std::string, std::string>> kv = {
      {"ExecStart", *exec},
      {"Restart", "on-failure"},
      {"RestartSec", secs(reg.restartDelays.front())},
  };
  if (version >= kSteppedRestartVersion && reg.restartDelays.size() > 1) {
    kv.emplace_back("RestartSteps", std::to_string(reg.restartDelays.size() - 1));
    kv.emplace_back("RestartMaxDelaySec", secs(reg.restartDelays.back()));
  }
  return kv;
}

std::string keyOf(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view k = line.substr(0, eq);
  while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
  while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
  return std::string(k);
}

bool isSection(std::string_view line) { return line.starts_with("["); }

// Writes text to path through a temporary file in the same folder and a rename.
base::Error writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Errno(errno, "open " + tmp);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Errno(e, "write " + tmp);
    }
    done += size_t(n);
  }
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Errno(e, "write " + tmp);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errno(e, "rename " + tmp);
  }
  return {};
}

base::Error systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  auto r = runCommand(args);
  return r.ok() ? base::Error() : r.error();
}

int versionOf(std::string_view versionOutput) {
  // "systemd 252 (252.38-1~deb12u1)"
  if (!versionOutput.starts_with("systemd ")) return 0;
  versionOutput.remove_prefix(8);
  int v = 0;
  for (char c : versionOutput) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

SystemdSettings systemdSettings() {
  SystemdSettings s;
  const char* dir = std::getenv("HALVIK_UNIT_DIR");
  if (dir != nullptr && *dir != '\0') {
    s.unitDir = dir;
    return s;
  }
  s.unitDir = std::string(kDefaultUnitDir);
  struct stat st {};
  s.useSystemctl = ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  if (s.useSystemctl) {
    auto out = runCommand({"systemctl", "--version"});
    if (out.ok()) s.version = versionOf(*out);
  }
  return s;
}

std::string unitFileName(const std::string& name) { return name + ".service"; }

base::Result<std::string> unitText(const ServiceRegistration& reg, int systemdVersion) {
  if (base::Error err = checkPrintable("display name", reg.displayName)) return err;
  if (base::Error err = checkPrintable("description", reg.description)) return err;
  auto settings = ownedSettings(reg, systemdVersion);
  if (!settings.ok()) return settings.error();
  std::string text = "# " + reg.description + "\n";
  text += "[Unit]\n";
  text += "Description=" + escapeSpecifiers(reg.displayName) + "\n";
  text += "After=network.target\n";
  text += "StartLimitIntervalSec=0\n";  // never give up restarting
  text += "\n[Service]\n";
  text += "Type=simple\n";
  for (const auto& [k, v] : *settings) text += k + "=" + v + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

base::Result<std::string> updatedUnitText(std::string_view existing, const ServiceRegistration& reg,
                                          int systemdVersion) {
  auto settings = ownedSettings(reg, systemdVersion);
  if (!settings.ok()) return settings.error();
  std::vector<std::string> lines;
  std::istringstream in{std::string(existing)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  auto owned = [&](const std::string& key) {
    if (key == "RestartSteps" || key == "RestartMaxDelaySec") return true;
    for (const auto& kv : *settings)
      if (kv.first == key) return true;
    return false;
  };
  // Owned settings are dropped wherever they stand in [Service] and written again at the end
  // of its first occurrence; a unit without the section gets one.
  std::vector<std::string> out;
  bool inService = false, written = false;
  auto writeOwned = [&] {
    for (const auto& [k, v] : *settings) out.push_back(k + "=" + v);
    written = true;
  };
  for (const std::string& line : lines) {
    if (isSection(line)) {
      if (inService && !written) {
        while (!out.empty() && out.back().empty()) out.pop_back();
        writeOwned();
        out.emplace_back();
      }
      inService = line.starts_with("[Service]");
    } else if (inService && owned(keyOf(line))) {
      continue;
    }
    out.push_back(line);
  }
  if (!written) {
    if (!inService) {
      if (!out.empty() && !out.back().empty()) out.emplace_back();
      out.emplace_back("[Service]");
    }
    writeOwned();
  }
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

base::Error installUnit(const ServiceRegistration& reg, const SystemdSettings& s) {
  const std::string unit = unitFileName(reg.name);
  const std::string path = (fs::path(s.unitDir) / unit).string();
  std::ifstream in(path, std::ios::binary);
  const bool exists = bool(in);
  if (exists && s.useSystemctl) (void)systemctl({"stop", unit});  // best effort, as on Windows
  auto text = [&]() -> base::Result<std::string> {
    if (!exists) return unitText(reg, s.version);
    std::stringstream existing;
    existing << in.rdbuf();
    if (in.bad()) return base::Errno(EIO, "read " + path);
    return updatedUnitText(existing.str(), reg, s.version);
  }();
  if (!text.ok()) return text.error();
  if (base::Error err = writeFileAtomically(path, *text)) return err;
  if (!s.useSystemctl) return {};
  if (base::Error err = systemctl({"daemon-reload"})) return err;
  if (base::Error err = systemctl({"enable", unit})) return err;
  return systemctl({"start", unit});
}

base::Error uninstallUnit(const std::string& name, const SystemdSettings& s) {
  const std::string unit = unitFileName(name);
  const std::string path = (fs::path(s.unitDir) / unit).string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Errno(errno, "open service " + name);
  if (s.useSystemctl) (void)systemctl({"disable", "--now", unit});  // stops it as well
  if (::unlink(path.c_str()) != 0) return base::Errno(errno, "remove " + path);
  if (s.useSystemctl) return systemctl({"daemon-reload"});
  return {};
}

}  // namespace halvik::platform
