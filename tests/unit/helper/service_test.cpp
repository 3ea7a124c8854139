// The service's control handler on the in-memory host with fake adapters and engines.
#include "helper/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "base/base64url.h"
#include "base/context.h"
#include "base/socket.h"
#include "base/log.h"
#include "helper/tunnel.h"
#include "support/helper_fakes.h"
#include "support/temp_dir.h"

namespace halvik::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceControl;
using platform::ServiceControlKind;
using platform::ServiceState;
using platform::ServiceStatus;
using testing::fakeWorld;

// Records every reported status and lets the test wait for one.
class statusLog : public platform::ServiceStatusSink {
 public:
  // Called on the service's thread while the test reads from its own, hence the lock around seen_.
  void report(const ServiceStatus& s) override {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    cv_.notify_all();
  }
  // Searches the whole history and not just the latest status, so a state reported before the wait
  // began, or already left again, still counts. Returns false when limit passes.
  bool waitFor(ServiceState state, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const ServiceStatus& s : seen_)
        if (s.state == state) return true;
      return false;
    });
  }
  // Returns a copy, so the caller can index it without holding the lock.
  std::vector<ServiceStatus> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> seen_;
};

// A service executing on a thread of its own: the test feeds its controls and reads the
// statuses it reports.
struct runningService {
  explicit runningService(service_ handler)
      : s(std::move(handler)),
        done(std::async(std::launch::async, [this] { return s.Execute({}, controls, status); })) {}
  // Waits (20 s at most) for the service to end, expecting a plain exit with code 0.
  void expectCleanExit() {
    // ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to end
    // the test as well. It can be called once per service, since get() empties the future.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    platform::ServiceExit exit = done.get();
    EXPECT_FALSE(exit.serviceSpecific);
    EXPECT_EQ(exit.code, 0u);
  }
  base::Queue<ServiceControl> controls{4};
  statusLog status;
  service_ s;
  // Must stay the last member. The thread starts when it is initialised and uses s, controls and
  // status at once. On destruction it goes first, and a future from std::async waits there for its
  // thread, so the service has to be told to end before this object goes away.
  std::future<platform::ServiceExit> done;
};

using testing::v1Config;

request startRequest() {
  request r;
  r.Op = "start";
  r.URI = v1Config("home").URI();
  return r;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = halvik::testing::makeTempDir("service");
    ASSERT_FALSE(root_.empty());
    // Not created here: the service has to make its data folder itself.
    dir_ = root_ / "data";
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // The sink captures this, so it is removed before the fixture and its log buffer are gone.
    base::SetLogSink({});
    fs::remove_all(root_);
  }

  // A handler whose listen works on the fake world and hands the helper to the test.
  service_ handler() {
    return service_([this]() -> base::Result<Listening> {
      auto l = listen(world_.make(dir_.string()));
      // Passes the helper to the test through the promise. A failed listen leaves the promise
      // unset, so a test of that case must not wait on it.
      if (l.ok()) helper_.set_value(l->h);
      return l;
    });
  }
  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  fakeWorld world_;
  fs::path root_, dir_;
  std::promise<std::shared_ptr<helper>> helper_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(Service, StopAndShutdownTakeTheTunnelDownThroughOnePath) {
  struct Case {
    ServiceControlKind kind;
    const char* reason;
  };
  const Case cases[] = {
      {ServiceControlKind::Stop, "service stop"},
      {ServiceControlKind::Shutdown, "service shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // A promise takes one value only, and a second set_value would throw, so each round begins
    // with a new one.
    helper_ = {};
    auto futureHelper = helper_.get_future();
    const auto dnsBefore = world_.host->findInterface(fakeWorld::kEth)->dns[0];
    runningService svc(handler());
    ASSERT_TRUE(svc.status.waitFor(ServiceState::Running));
    auto h = futureHelper.get();
    const fs::path sock = dir_ / "helper.sock";
    EXPECT_TRUE(fs::exists(sock));

    ASSERT_FALSE(start(*h, startRequest()));
    // The world outlives both rounds and keeps counting, so this round's engine is the latest one
    // and not number 0.
    const size_t engine = world_.engineCount() - 1;
    EXPECT_NE(world_.host->findInterface(fakeWorld::kEth)->dns[0], dnsBefore) << "DNS taken over";

    // The handler must leave its loop on this control, whichever of the two kinds it is; the
    // carried status matters only to an interrogation.
    ASSERT_TRUE(svc.controls.Push({c.kind, {ServiceState::Running, true}}));
    ASSERT_NO_FATAL_FAILURE(svc.expectCleanExit());

    const auto seen = svc.status.seen();
    // Exactly three reports: the handler returns after StopPending, and its exit value tells the
    // rest. Stop is not accepted until the service is running.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].state, ServiceState::StartPending);
    EXPECT_FALSE(seen[0].acceptsStop);
    EXPECT_EQ(seen[1].state, ServiceState::Running);
    EXPECT_TRUE(seen[1].acceptsStop);
    EXPECT_EQ(seen[2].state, ServiceState::StopPending);

    EXPECT_NE(log().find(std::string("down (") + c.reason + ")\n"), std::string::npos) << log();
    EXPECT_EQ(world_.engine(engine)->stops.load(), 1);
    EXPECT_EQ(world_.host->findInterface(fakeWorld::kEth)->dns[0], dnsBefore) << "DNS restored";
    EXPECT_FALSE(fs::exists(sock)) << "socket file removed";
    // The test's own shared pointer keeps the helper alive after the service has ended, so its
    // state can still be read, under its lock.
    std::lock_guard lock(h->mu);
    EXPECT_EQ(h->engine, nullptr);
  }
}

// A stop control closes the control socket before the tunnel goes down: while the engine is
// still stopping, no new request gets in.
TEST_F(Service, StopClosesTheSocketBeforeTheTunnelGoesDown) {
  // Half a second of stopping gives the loop below, which dials about every 5 ms, time to meet the
  // closed socket while stops is still 0. The test relies on stops being raised only after this
  // delay.
  world_.prepare = [](testing::fakeEngine& e) { e.stopDelay = std::chrono::milliseconds(500); };
  auto futureHelper = helper_.get_future();
  runningService svc(handler());
  ASSERT_TRUE(svc.status.waitFor(ServiceState::Running));
  auto h = futureHelper.get();
  ASSERT_FALSE(start(*h, startRequest()));
  auto engine = world_.engine(world_.engineCount() - 1);
  const std::string sock = (dir_ / "helper.sock").string();

  ASSERT_TRUE(svc.controls.Push({ServiceControlKind::Stop, {ServiceState::Running, true}}));
  bool refusedWhileStopping = false;
  while (svc.done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    // Once the engine has stopped, a refused dial says nothing about the order, so the loop just
    // waits for the service to end.
    if (engine->stops.load() != 0) continue;
    auto c = base::DialUnix(base::Context::Background(), sock);
    if (!c.ok()) {
      // Read again after the dial, because the engine may have finished stopping meanwhile. Only a
      // refusal with the count still at 0 shows that the socket closed first.
      refusedWhileStopping = engine->stops.load() == 0;
      if (refusedWhileStopping) break;
    } else {
      c->Close();
    }
  }
  EXPECT_TRUE(refusedWhileStopping);
  // Needed because the break above leaves the loop while the service is still shutting down.
  ASSERT_EQ(svc.done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(engine->stops.load(), 1);
}

TEST_F(Service, InterrogateReportsTheCarriedStatusAndOtherControlsAreIgnored) {
  auto futureHelper = helper_.get_future();
  runningService svc(handler());
  ASSERT_TRUE(svc.status.waitFor(ServiceState::Running));
  futureHelper.get();
  const ServiceStatus carried{ServiceState::Running, true};
  // Queued ahead of the interrogation, so a report wrongly made for it would raise the count of
  // statuses above three.
  ASSERT_TRUE(svc.controls.Push({ServiceControlKind::Other, carried}));
  ASSERT_TRUE(svc.controls.Push({ServiceControlKind::Interrogate, carried}));
  svc.controls.Close();  // no more controls: the service ends as on a stop
  ASSERT_NO_FATAL_FAILURE(svc.expectCleanExit());
  const auto seen = svc.status.seen();
  // StartPending, Running, then the status carried by the interrogation, reported back as it came.
  // Ending through a closed queue adds no StopPending, unlike a stop control.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].state, ServiceState::Running);
  EXPECT_TRUE(seen[2].acceptsStop);
  EXPECT_FALSE(fs::exists(dir_ / "helper.sock"));
}

TEST_F(Service, FailedListenStopsWithTheServiceSpecificCode) {
  fs::create_directories(root_);
  // A file in place of the data folder makes listen fail.
  std::ofstream(dir_) << "in the way";
  base::Queue<ServiceControl> controls(4);
  statusLog status;
  service_ s = handler();
  // Runs on the test's own thread: with listen failing, Execute returns without waiting for a
  // control.
  platform::ServiceExit exit = s.Execute({}, controls, status);
  EXPECT_TRUE(exit.serviceSpecific);
  EXPECT_EQ(exit.code, 1u);
  const auto seen = status.seen();
  // Running must not appear, since it is reported only after listen has succeeded.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, ServiceState::StartPending);
  EXPECT_NE(log().find("mkdir " + dir_.string() + ": not a directory\n"), std::string::npos) << log();
}

}  // namespace
}  // namespace halvik::helper
