// A fake machine for the host setup's tests: a tunnel adapter, a wired and a wireless
// interface with default routes, a loopback, a temporary data folder, and the log captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/net_state.h"
#include "host/state_file.h"
#include "platform/fake/fake_host.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace halvik::host {

// Gives each test a fake machine that already holds a tunnel adapter and a loopback, with a new
// temporary folder and a captured log. A test adds networks with addNet or addWired, brings the
// tunnel up through mustUp, then checks the fake host, the state file and the log. The sink and
// the log helpers share log_ under logMu_. The parsing helpers dereference their result unchecked,
// so they need valid literals.
inline base::IPAddr ip(std::string_view s) { return *base::IPAddr::Parse(s); }
inline base::IPPrefix pfx(std::string_view s) { return *base::IPPrefix::Parse(s); }
inline platform::Gateway gw(std::string_view s) { return *platform::Gateway::Parse(s); }

// Expected texts in the tests spell some of these out, such as "interface 12" in a log line and
// "luid":1 in the state file, so a changed value must be changed there too.
inline constexpr Luid kTun = 100, kWired = 1, kWifi = 2, kLoop = 3;
inline constexpr uint32_t kTunIndex = 10, kWiredIndex = 12, kWifiIndex = 13, kLoopIndex = 1;
inline constexpr char kTunName[] = "halvik";

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bindIndex.store(0);
    dir_ = halvik::testing::makeTempDir("host");
    ASSERT_FALSE(dir_.empty());
    statePath_ = StatePath(dir_.string());
    // The prefix is cut at a fixed 20 characters, and substr throws if a line is shorter than
    // that.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      // Without the date and time prefix.
      std::string l(line.substr(20));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      log_.push_back(l);
    });
    host_ = std::make_shared<platform::FakeHost>();
    platform::FakeHost::Interface tun;
    tun.luid = kTun;
    tun.index = kTunIndex;
    tun.name = kTunName;
    tun.type = 53;
    host_->addInterface(tun);
    platform::FakeHost::Interface loop;
    loop.luid = kLoop;
    loop.index = kLoopIndex;
    loop.name = "lo";
    loop.type = platform::kIfTypeLoopback;
    host_->addInterface(loop);
  }
  void TearDown() override {
    // The sink captures this, so it has to be gone before the fixture is destroyed.
    base::SetLogSink({});
    bindIndex.store(0);
    std::filesystem::remove_all(dir_);
  }

  // An interface with a default route per family it has a gateway for.
  void addNet(Luid luid, uint32_t index, uint32_t type, std::string_view gw4, std::string_view gw6,
              uint32_t routeMetric = 0, uint32_t ifMetric = 0) {
    platform::FakeHost::Interface i;
    i.luid = luid;
    i.index = index;
    i.name = "if" + std::to_string(index);
    i.type = type;
    i.metric[0] = i.metric[1] = ifMetric;
    host_->addInterface(i);
    if (!gw4.empty())
      host_->addRouteEntry(Family::V4, {pfx("0.0.0.0/0"), luid, index, gw(gw4), routeMetric});
    if (!gw6.empty())
      host_->addRouteEntry(Family::V6, {pfx("::/0"), luid, index, gw(gw6), routeMetric});
  }
  void addWired() { addNet(kWired, kWiredIndex, platform::kIfTypeEthernet, "192.168.1.1", ""); }

  // Only EXPECT checks work here, since a failed ASSERT returns without a value; after a failed up
  // the caller may therefore get a null pointer.
  std::shared_ptr<netState> mustUp(bool iranDirect) {
    UpResult r = up(host_, statePath_, kTunName, iranDirect);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_NE(r.net, nullptr);
    return r.net;
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  void clearLog() {
    std::lock_guard lock(logMu_);
    log_.clear();
  }
  int logCount(std::string_view prefix) {
    int n = 0;
    for (const auto& l : logLines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool stateExists() const { return std::filesystem::exists(statePath_); }
  std::string readState() const { return halvik::testing::readFile(statePath_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call; earlier content is replaced.
  void writeState(std::string_view text) const { std::ofstream(statePath_) << text; }

  std::shared_ptr<platform::FakeHost> host_;
  std::filesystem::path dir_;
  std::string statePath_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

}  // namespace halvik::host
