#include "platform/linux/systemd_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/read_file.h"
#include "support/temp_dir.h"

namespace halvik::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

ServiceRegistration registration(std::string binary = "/usr/sbin/halvik-helper") {
  return ServiceRegistration{"HalvikHelper", "Halvik", "Connects this computer through Halvik.",
                             std::move(binary), {seconds(2), seconds(5), seconds(30)},
                             seconds(86400)};
}

using halvik::testing::readFile;

TEST(SystemdUnit, NewUnitRunsDebugAndRestartsOnFailure) {
  struct Case {
    int version;
    std::string restart;  // the restart settings as written
  };
  const Case cases[] = {
      {0, "Restart=on-failure\nRestartSec=2s\n"},
      {252, "Restart=on-failure\nRestartSec=2s\n"},
      {254, "Restart=on-failure\nRestartSec=2s\nRestartSteps=2\nRestartMaxDelaySec=30s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto text = unitText(registration(), c.version);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text,
              "# Connects this computer through Halvik.\n"
              "[Unit]\nDescription=Halvik\nAfter=network.target\nStartLimitIntervalSec=0\n\n"
              "[Service]\nType=simple\nExecStart=\"/usr/sbin/halvik-helper\" debug\n" +
                  c.restart + "\n[Install]\nWantedBy=multi-user.target\n");
  }
}

TEST(SystemdUnit, BinaryPathIsQuotedForSystemd) {
  struct Case {
    std::string binary;
    std::string exec;  // the ExecStart line, or empty when the path is refused
  };
  const Case cases[] = {
      {"/opt/My Apps/halvik-helper", "ExecStart=\"/opt/My Apps/halvik-helper\" debug"},
      {"/opt/100%/h", "ExecStart=\"/opt/100%%/h\" debug"},
      {"/opt/$HOME/h", "ExecStart=\"/opt/$$HOME/h\" debug"},
      {"/opt/a\"b\\c/h", "ExecStart=\"/opt/a\\\"b\\\\c/h\" debug"},
      {"/opt/new\nline/h", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary);
    auto text = unitText(registration(c.binary), 0);
    if (c.exec.empty()) {
      ASSERT_FALSE(text.ok());
      EXPECT_NE(text.error().text().find("cannot be written in a unit file"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
}

TEST(SystemdUnit, UpdateReplacesOnlyWhatInstallOwns) {
  const std::string edited =
      "[Unit]\nDescription=Halvik, edited\n\n"
      "[Service]\nExecStart=/old/path debug\nNice=5\nRestart=always\nRestartSteps=9\n\n"
      "[Install]\nWantedBy=multi-user.target\n";
  auto text = updatedUnitText(edited, registration("/new/halvik-helper"), 252);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            "[Unit]\nDescription=Halvik, edited\n\n"
            "[Service]\nNice=5\nExecStart=\"/new/halvik-helper\" debug\nRestart=on-failure\n"
            "RestartSec=2s\n\n[Install]\nWantedBy=multi-user.target\n");

  // A unit that lost its [Service] section gets one.
  auto bare = updatedUnitText("[Unit]\nDescription=x\n", registration("/b"), 0);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, "[Unit]\nDescription=x\n\n[Service]\nExecStart=\"/b\" debug\n"
                   "Restart=on-failure\nRestartSec=2s\n");
}

class SystemdInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.unitDir = halvik::testing::makeTempDir("units");
    ASSERT_FALSE(settings_.unitDir.empty());
  }
  void TearDown() override { fs::remove_all(settings_.unitDir); }
  fs::path unit() const { return fs::path(settings_.unitDir) / "HalvikHelper.service"; }
  SystemdSettings settings_;
};

TEST_F(SystemdInstall, InstallThenUninstall) {
  ASSERT_FALSE(installUnit(registration(), settings_));
  struct stat st {};
  ASSERT_EQ(::stat(unit().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(unit()), *unitText(registration(), 0));
  EXPECT_FALSE(fs::exists(unit().string() + ".tmp"));

  // Installing again from elsewhere keeps an administrator's own settings.
  std::ofstream(unit(), std::ios::app) << "# local note\n";
  ASSERT_FALSE(installUnit(registration("/elsewhere/halvik-helper"), settings_));
  const std::string again = readFile(unit());
  EXPECT_NE(again.find("ExecStart=\"/elsewhere/halvik-helper\" debug\n"), std::string::npos);
  EXPECT_EQ(again.find("/usr/sbin/halvik-helper"), std::string::npos);
  EXPECT_NE(again.find("# local note\n"), std::string::npos);

  ASSERT_FALSE(uninstallUnit("HalvikHelper", settings_));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_TRUE(fs::is_empty(settings_.unitDir));
}

TEST_F(SystemdInstall, UninstallWithoutUnitFailsAndChangesNothing) {
  std::ofstream(fs::path(settings_.unitDir) / "Other.service") << "[Unit]\n";
  base::Error err = uninstallUnit("HalvikHelper", settings_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open service HalvikHelper: no such file or directory");
  EXPECT_TRUE(fs::exists(fs::path(settings_.unitDir) / "Other.service"));
}

TEST_F(SystemdInstall, MissingUnitFolderFails) {
  settings_.unitDir += "/absent";
  base::Error err = installUnit(registration(), settings_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("no such file or directory"), std::string::npos) << err.text();
}

TEST(SystemdSettingsFromEnvironment, UnitFolderOverrideLeavesSystemctlAlone) {
  ::setenv("HALVIK_UNIT_DIR", "/tmp/units", 1);
  SystemdSettings s = systemdSettings();
  ::unsetenv("HALVIK_UNIT_DIR");
  EXPECT_EQ(s.unitDir, "/tmp/units");
  EXPECT_FALSE(s.useSystemctl);
  EXPECT_EQ(systemdSettings().unitDir, std::string(kDefaultUnitDir));
}

}  // namespace
}  // namespace halvik::platform
