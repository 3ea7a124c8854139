/*
 * Puts a core::Engine behind the tunnelEngine interface. startCoreEngine starts the engine and
 * wraps it only on success; from then on the wrapper passes calls and their results straight
 * through. It adds no state or locking, so the threading rules are those of core::Engine.
 */
#include "helper/tunnel_engine.h"

namespace halvik::helper {

namespace {

// Destroying the wrapper does not call Stop. Whoever holds it must do so first, as stopLocked and
// the failure paths of start do.
class coreEngine final : public tunnelEngine {
 public:
  explicit coreEngine(std::shared_ptr<core::Engine> e) : e_(std::move(e)) {}

  void Stop() override { e_->Stop(); }
  core::Status Status() override { return e_->Status(); }
  base::Error UpdateConfig(const core::Config& c) override { return e_->UpdateConfig(c); }
  void NetworkChanged() override { e_->NetworkChanged(); }
  base::Error ServeTUN(std::shared_ptr<tun::Device> dev, int mtu) override {
    return e_->ServeTUN(std::move(dev), mtu);
  }
  void Report(const std::string& note) override { e_->Report(note); }

  void SetPlace(const std::string& place) override { e_->SetPlace(place); }
  base::Result<std::string> LatestVersion(const std::string& app) override {
    return e_->LatestVersion(app);
  }
  base::Result<std::string> Account() override { return e_->Account(); }
  base::Result<std::string> Places() override { return e_->Places(); }
  base::Result<std::string> Referrals() override { return e_->Referrals(); }
  base::Result<std::string> ClaimReferral(int64_t id) override { return e_->ClaimReferral(id); }
  base::Result<std::string> RegisterReplacing(const std::string& replace,
                                              const core::Config& c) override {
    return e_->RegisterReplacing(replace, c);
  }
  base::Result<std::string> Emergency() override { return e_->Emergency(); }
  bool WantsRegister(const core::Config& c) override { return e_->WantsRegister(c); }

 private:
  // Set once and kept after Stop, so a late call, such as a watchdog's Status during a tear-down,
  // still reaches the same engine.
  const std::shared_ptr<core::Engine> e_;
};

}  // namespace

base::Result<std::shared_ptr<tunnelEngine>> startCoreEngine(core::Options options) {
  auto e = core::Start(std::move(options));
  if (!e.ok()) return e.error();
  return std::shared_ptr<tunnelEngine>(std::make_shared<coreEngine>(std::move(*e)));
}

}  // namespace halvik::helper
