// What the helper asks of the engine of its tunnel: the core Engine in the service, a fake in
// tests that need an engine whose steps they control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "core/config.h"
#include "core/engine.h"
#include "tun/device.h"

namespace halvik::helper {

class tunnelEngine {
 public:
  virtual ~tunnelEngine() = default;

  virtual void Stop() = 0;
  virtual core::Status Status() = 0;
  virtual base::Error UpdateConfig(const core::Config& c) = 0;
  virtual void NetworkChanged() = 0;
  virtual base::Error ServeTUN(std::shared_ptr<tun::Device> dev, int mtu) = 0;
  virtual void Report(const std::string& note) = 0;

  virtual void SetPlace(const std::string& place) = 0;
  virtual base::Result<std::string> LatestVersion(const std::string& appVersion) = 0;
  virtual base::Result<std::string> Account() = 0;
  virtual base::Result<std::string> Places() = 0;
  virtual base::Result<std::string> Referrals() = 0;
  virtual base::Result<std::string> ClaimReferral(int64_t id) = 0;
  virtual base::Result<std::string> RegisterReplacing(const std::string& replace,
                                                      const core::Config& c) = 0;
  virtual base::Result<std::string> Emergency() = 0;
  virtual bool WantsRegister(const core::Config& c) = 0;
};

using engineStarter =
    std::function<base::Result<std::shared_ptr<tunnelEngine>>(core::Options options)>;

// Starts a core Engine (core::Start) behind the interface.
base::Result<std::shared_ptr<tunnelEngine>> startCoreEngine(core::Options options);

}  // namespace halvik::helper
