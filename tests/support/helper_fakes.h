// Fakes for the helper's tests: a TUN adapter that appears on an in-memory host while it is
// open, and an engine whose status, answers and stop the test controls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "base/error.h"
#include "core/config.h"
#include "helper/helper.h"
#include "platform/fake/fake_host.h"

namespace halvik::helper::testing {

// A 32-byte key of one repeated byte, as key text.
inline std::string key(uint8_t seed) { return base::EncodeBase64URL(std::vector<uint8_t>(32, seed)); }

// A version 1 configuration named name, for a server at 203.0.113.5:443 whose key is key(1),
// with key(2) as the client's.
inline core::Config v1Config(const std::string& name, const std::string& transports = "udp") {
  core::Config c;
  c.V = 1;
  c.Name = name;
  c.Server = "203.0.113.5:443";
  c.ServerPub = key(1);
  c.Key = key(2);
  c.Transports = transports;
  return c;
}

// An adapter leaving the host: its interface goes and its routes with it.
inline void removeAdapter(platform::FakeHost& host, platform::Luid luid) {
  for (platform::Family f : platform::kFamilies)
    for (const platform::Route& r : host.routeTable(f))
      if (r.luid == luid) host.deleteRoute(luid, r.dest, r.gateway);
  host.removeInterface(luid);
}

// Another device as the adapter of interface luid: closing it removes the adapter.
class adapterOn : public tun::Device {
 public:
  adapterOn(std::shared_ptr<platform::FakeHost> host, platform::Luid luid,
            std::shared_ptr<tun::Device> dev)
      : host_(std::move(host)), luid_(luid), dev_(std::move(dev)) {}
  // The flag lets only the first Close take the interface off the host, while the wrapped device
  // is closed on each call and its result is returned.
  base::Error Close() override {
    if (!closed_.exchange(true)) removeAdapter(*host_, luid_);
    return dev_->Close();
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return dev_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return dev_->Write(p); }

 private:
  std::shared_ptr<platform::FakeHost> host_;
  platform::Luid luid_;
  std::shared_ptr<tun::Device> dev_;
  std::atomic<bool> closed_{false};
};

// The adapter: present on the host as an interface from Open until Close. Read blocks until
// Close; writes are counted.
class fakeDevice : public tun::Device {
 public:
  fakeDevice(std::shared_ptr<platform::FakeHost> host, platform::Luid luid)
      : host_(std::move(host)), luid_(luid) {}

  // The first Close takes the interface away and then wakes the readers; a later one gets
  // ErrClosed and leaves the host alone, so an interface added since under the same luid survives.
  base::Error Close() override {
    if (closed_.exchange(true)) return base::ErrClosed;
    removeAdapter(*host_, luid_);
    // closed_ is set without mu_, so the lock is what keeps the wake-up from being lost: a reader
    // that found the flag false holds mu_ until it sleeps, and notify_all cannot fall between the
    // two.
    std::lock_guard lock(mu_);
    cv_.notify_all();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_.load(); });
    return base::ErrClosed;
  }
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    if (closed_) return base::ErrClosed;
    return p.size();
  }
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<platform::FakeHost> host_;
  platform::Luid luid_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// An engine that answers named requests from a table and reports a settable state.
class fakeEngine : public tunnelEngine {
 public:
  explicit fakeEngine(core::Options o) : options(std::move(o)) {}

  // The delay comes first and without mu, so the other calls go on while the engine is slow to
  // stop. The device is copied under mu but closed outside it, and stops rises last: a test that
  // sees it change knows that Close has returned.
  void Stop() override {
    std::this_thread::sleep_for(stopDelay);
    std::shared_ptr<tun::Device> dev;
    {
      std::lock_guard lock(mu);
      dev = device;
    }
    if (dev) dev->Close();  // the bridge closes its adapter
    stops++;
  }
  core::Status Status() override {
    // Counted before the wait, so a test can tell that a call has arrived and is being held.
    statusCalls++;
    std::unique_lock lock(mu);
    // Waiting releases mu, so setState and setHold still work; a held call reports the state as it
    // is once released. The name comes from the start options, which UpdateConfig does not change.
    cv.wait(lock, [&] { return !holdStatus; });
    core::Status st;
    st.State = state;
    st.Name = options.Config.Name;
    return st;
  }
  base::Error UpdateConfig(const core::Config& c) override {
    std::lock_guard lock(mu);
    updates.push_back(c);
    return {};
  }
  void NetworkChanged() override { networkChanges++; }
  base::Error ServeTUN(std::shared_ptr<tun::Device> dev, int mtu) override {
    // A refused device is not kept, so Stop does not close it.
    if (serveError) return serveError;
    std::lock_guard lock(mu);
    device = std::move(dev);
    return {};
  }
  void Report(const std::string& note) override {
    std::lock_guard lock(mu);
    reports.push_back(note);
  }
  void SetPlace(const std::string& place) override {
    std::lock_guard lock(mu);
    this->place = place;
  }
  // The answer comes from the table under a fixed service name, whatever app is; the request calls
  // below ignore their arguments in the same way.
  base::Result<std::string> LatestVersion(const std::string& app) override {
    return answer("halvik:version");
  }
  base::Result<std::string> Account() override { return answer("halvik:account"); }
  base::Result<std::string> Places() override { return answer("halvik:place"); }
  base::Result<std::string> Referrals() override { return answer("halvik:referrals"); }
  base::Result<std::string> ClaimReferral(int64_t id) override { return answer("halvik:claim"); }
  base::Result<std::string> RegisterReplacing(const std::string& replace,
                                              const core::Config& c) override {
    return answer("halvik:register");
  }
  base::Result<std::string> Emergency() override { return answer("halvik:emergency"); }
  bool WantsRegister(const core::Config& c) override { return wantsRegister; }

  void setState(std::string s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }
  void setHold(bool hold) {
    std::lock_guard lock(mu);
    holdStatus = hold;
    cv.notify_all();
  }
  void setAnswer(const std::string& service, base::Result<std::string> a) {
    std::lock_guard lock(mu);
    answers.insert_or_assign(service, std::move(a));
  }

  const core::Options options;
  // These plain fields are read without mu, so they have to be set before other threads use the
  // engine; fakeWorld::prepare is a place to do it. The counters after them are atomic and can be
  // read at any time.
  std::chrono::milliseconds stopDelay{0};
  base::Error serveError;
  bool wantsRegister = false;
  std::atomic<int> stops{0};
  std::atomic<int> statusCalls{0};
  std::atomic<int> networkChanges{0};

  // Guards the fields from state to answers. A test that reads them directly has to hold it while
  // other threads use the engine.
  std::mutex mu;
  std::condition_variable cv;
  std::string state = "on";
  bool holdStatus = false;
  std::shared_ptr<tun::Device> device;
  std::vector<core::Config> updates;
  std::vector<std::string> reports;
  std::string place;
  std::map<std::string, base::Result<std::string>> answers;

 private:
  // A service without an entry gives an error, not an empty string, so a test has to call
  // setAnswer for each request it expects to succeed.
  base::Result<std::string> answer(const std::string& service) {
    std::lock_guard lock(mu);
    auto it = answers.find(service);
    if (it == answers.end()) return base::New("no answer");
    return it->second;
  }
};

// A helper on an in-memory host with one Ethernet interface (DNS 192.0.2.53, default route via
// 192.0.2.1), fake adapters and fake engines.
struct fakeWorld {
  static constexpr platform::Luid kEth = 0x100;
  static constexpr platform::Luid kTunLuid = 0x200;

  std::shared_ptr<platform::FakeHost> host = std::make_shared<platform::FakeHost>();
  std::mutex mu;
  std::vector<std::shared_ptr<fakeEngine>> engines;
  std::vector<std::shared_ptr<fakeDevice>> devices;
  // When one is set, opening an adapter or starting an engine fails with it before anything is
  // added to the host or the lists.
  base::Error engineError, openError;
  std::function<void(fakeEngine&)> prepare;  // runs on every new engine before it is returned

  fakeWorld() {
    platform::FakeHost::Interface eth;
    eth.luid = kEth;
    eth.index = 2;
    eth.name = "eth0";
    eth.metric[0] = eth.metric[1] = 10;
    eth.dns[0] = {*base::IPAddr::Parse("192.0.2.53")};
    host->addInterface(eth);
    host->setStored("{100}", platform::Family::V4, "192.0.2.53");
    host->addRouteEntry(platform::Family::V4,
                        {.dest = *base::IPPrefix::Parse("0.0.0.0/0"),
                         .luid = kEth,
                         .index = 2,
                         .gateway = {*base::IPAddr::Parse("192.0.2.1")},
                         .metric = 0});
  }

  // The callbacks capture this, so the fakeWorld has to outlive whatever uses the returned
  // settings.
  settings make(const std::string& dataDir) {
    settings s;
    s.dataDir = dataDir;
    s.host = host;
    s.openTUN = [this](const std::string& name, int) -> base::Result<tun::Opened> {
      if (openError) return openError;
      platform::FakeHost::Interface tunIf;
      tunIf.luid = kTunLuid;
      tunIf.index = 9;
      tunIf.name = name;
      tunIf.type = platform::kIfTypeOther;
      // The interface is on the host before the caller gets the device, so it can be configured at
      // once.
      host->addInterface(tunIf);
      auto dev = std::make_shared<fakeDevice>(host, kTunLuid);
      std::lock_guard lock(mu);
      devices.push_back(dev);
      return tun::Opened{dev, name};
    };
    s.startEngine = [this](core::Options o) -> base::Result<std::shared_ptr<tunnelEngine>> {
      if (engineError) return engineError;
      auto e = std::make_shared<fakeEngine>(std::move(o));
      // Runs before the engine joins the list and before mu is taken: engine() cannot show an
      // unprepared one, and prepare may itself call engineCount() without a deadlock.
      if (prepare) prepare(*e);
      std::lock_guard lock(mu);
      engines.push_back(e);
      return std::shared_ptr<tunnelEngine>(e);
    };
    s.watchEvery = std::chrono::milliseconds(20);
    s.noSessionLimit = std::chrono::milliseconds(150);
    return s;
  }

  // Null for an index not reached yet, so a test can ask again until the engine has started.
  std::shared_ptr<fakeEngine> engine(size_t i) {
    std::lock_guard lock(mu);
    return i < engines.size() ? engines[i] : nullptr;
  }
  size_t engineCount() {
    std::lock_guard lock(mu);
    return engines.size();
  }
};

}  // namespace halvik::helper::testing
