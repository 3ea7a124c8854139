// The systemd unit of halvik-server: its text (own user, the port capability, the paths
// quoted), paths it refuses, and install and uninstall into a temporary unit folder.
#include "server/service_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvik::server {
namespace {

namespace fs = std::filesystem;

// Matches the generated unit text against whole lines, then drives the install and uninstall
// commands on real files in a temporary folder. The text builder gives a result holding either the
// unit or an error, while the commands return an error that tests true on failure, so ASSERT_FALSE
// around a command means it succeeded. The folder test is one ordered sequence: install writes the
// unit, the rejected argument lists follow, and the uninstalls come last because the second needs
// the first to have removed the file.
TEST(ServiceUnit, RunsAsItsOwnUserWithThePortCapability) {
  auto u = serviceUnit({"/usr/bin/halvik-server", "/etc/halvik/my server.json"});
  ASSERT_TRUE(u.ok()) << u.error().text();
  for (const char* line : {"ExecStart=\"/usr/bin/halvik-server\" serve --config \"/etc/halvik/my server.json\"\n",
                           "User=halvik-server\n", "Group=halvik-server\n",
                           "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
                           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "NoNewPrivileges=yes\n",
                           "WorkingDirectory=\"/etc/halvik\"\n", "ReadWritePaths=\"/etc/halvik\"\n",
                           "WantedBy=multi-user.target\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(u->find(line), std::string::npos) << *u;
  }
}

// In a unit file a quote would end the quoted path, a newline would begin a directive of its own,
// and % and $ start expansions, so these paths are refused, not escaped.
TEST(ServiceUnit, RefusesPathsAUnitLineCannotHold) {
  for (const char* config : {"relative.json", "/etc/a\"b.json", "/etc/a\nExecStartPre=/bin/sh", "/etc/%h.json",
                             "/etc/$HOME.json", "/etc/a\\b.json", ""}) {
    SCOPED_TRACE(config);
    EXPECT_FALSE(serviceUnit({"/usr/bin/halvik-server", config}).ok());
  }
}

TEST(ServiceUnit, InstallAndUninstallInAFolder) {
  const fs::path dir = fs::temp_directory_path() / ("halvik_unit_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "units");
  // The temporary stream closes at the end of this statement, so the config is on disk before
  // install looks for it.
  std::ofstream(dir / "server.json") << "{}";
  const std::string units = (dir / "units").string();
  std::ostringstream out;
  ASSERT_FALSE(installCommand({"--config", (dir / "server.json").string(), "--unit-dir", units, "--enable", "no"}, out));
  std::ifstream in(dir / "units" / kUnitName);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("serve --config \"" + (dir / "server.json").string() + "\""), std::string::npos);
  EXPECT_EQ(out.str(), "wrote " + (dir / "units" / kUnitName).string() + "\n");

  struct bad {
    std::vector<std::string> args;
    const char* error;
  };
  // Messages are compared by their beginning only. The last row also lacks --config, yet expects
  // the unknown option to be the one reported.
  for (const bad& b : {bad{{"--unit-dir", units, "--enable", "no"}, "install: --config is required"},
                       bad{{"--config", (dir / "none.json").string(), "--enable", "no"}, "install: no config file"},
                       bad{{"--config", (dir / "server.json").string(), "--enable", "maybe"}, "install: --enable"},
                       bad{{"--conf", "x"}, "install: unknown option"}}) {
    SCOPED_TRACE(b.error);
    base::Error err = installCommand(b.args, out);
    EXPECT_TRUE(err.text().starts_with(b.error)) << err.text();
  }

  std::ostringstream gone;
  ASSERT_FALSE(uninstallCommand({"--unit-dir", units, "--enable", "no"}, gone));
  EXPECT_FALSE(fs::exists(dir / "units" / kUnitName));
  EXPECT_TRUE(fs::exists(dir / "server.json"));
  EXPECT_TRUE(uninstallCommand({"--unit-dir", units, "--enable", "no"}, gone)) << "nothing left to remove";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvik::server
