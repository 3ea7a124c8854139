#include "telemetry/collector.h"

namespace halvik::telemetry {

Collector::Collector(std::string dir, std::span<const uint8_t, kLogKeySize> pub)
    : dir_(std::move(dir)), pub_{}, info_(std::make_shared<const Fields>()) {
  std::copy(pub.begin(), pub.end(), pub_.begin());
}
Collector::~Collector() = default;
void Collector::SetEnabled(bool on) {}
bool Collector::Enabled() const { return false; }
void Collector::SetInfo(const Fields& fields) {}
void Collector::Event(std::string_view kind, const Fields& fields) {}
std::string Collector::InstallID() { return {}; }
std::string Collector::ResetID() { return {}; }
base::Result<uint64_t> Collector::Upload(const StreamOpener& open) { return uint64_t{0}; }

base::Result<std::shared_ptr<Collector>> Open(std::string dir, std::span<const uint8_t> key) {
  if (key.size() != kLogKeySize) return base::New("telemetry: log key must be 32 bytes");
  return std::shared_ptr<Collector>(new Collector(std::move(dir), key.first<kLogKeySize>()));
}

}  // namespace halvik::telemetry
