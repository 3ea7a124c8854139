#include "telemetry/collector.h"

#include <sodium.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/rand.h"
#include "telemetry/owner_files.h"
#include "telemetry/scrub.h"
#include "telemetry/wall_clock.h"
#include "tun/flow.h"

namespace halvik::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kInstallIDLifetime = 30 * 86400;  // seconds
constexpr size_t kInstallIDLength = 16;
constexpr size_t kSealOverhead = crypto_box_SEALBYTES;

// Go's encoder refuses NaN and infinities; an event holding one is dropped.
bool encodable(const base::JSON& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!encodable(e)) return false;
  return true;
}

bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The identifier of an install_id file's text if it is well formed and young enough.
std::optional<std::string> validInstallID(std::string text, int64_t now) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  const auto space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::string id = text.substr(0, space);
  const std::string seconds = text.substr(space + 1);
  int64_t created = 0;
  auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), created);
  if (ec != std::errc() || end != seconds.data() + seconds.size() || seconds.empty()) return std::nullopt;
  if (id.size() != kInstallIDLength || !isLowerHex(id)) return std::nullopt;
  if (now - created >= kInstallIDLifetime) return std::nullopt;
  return id;
}

}  // namespace

Collector::Collector(std::string dir, const std::array<uint8_t, kLogKeySize>& pub)
    : dir_(std::move(dir)), pub_(pub), info_(std::make_shared<const Fields>()) {}

Collector::~Collector() {
  std::lock_guard lk(mu_);
  closeSegment();
}

base::Result<std::shared_ptr<Collector>> Open(std::string dir, std::span<const uint8_t> key) {
  if (key.size() != kLogKeySize) return base::New("telemetry: log key must be 32 bytes");
  if (sodium_init() < 0) return base::New("telemetry: libsodium did not initialise");
  if (base::Error err = MakeOwnerOnlyDir(dir + "/logs")) return err;
  std::array<uint8_t, kLogKeySize> pub{};
  std::copy(key.begin(), key.end(), pub.begin());
  return std::shared_ptr<Collector>(new Collector(std::move(dir), pub));
}

void Collector::SetEnabled(bool on) {
  std::lock_guard lk(mu_);
  enabled_ = on;
  if (on) return;
  closeSegment();
  ++wipes_;
  std::error_code ec;
  fs::remove_all(logsDir(), ec);
  MakeOwnerOnlyDir(logsDir());
}

bool Collector::Enabled() const {
  std::lock_guard lk(mu_);
  return enabled_;
}

void Collector::SetInfo(const Fields& fields) {
  const Fields cleaned = Clean(fields);
  std::lock_guard lk(mu_);
  auto merged = std::make_shared<Fields>(*info_);
  for (const auto& [name, value] : cleaned) (*merged)[name] = value;
  info_ = std::move(merged);
}

// Cleaning, encoding and sealing run without the lock, so that a large text or a slow seal
// holds up no other caller; the record is appended only if no wipe happened meanwhile.
void Collector::Event(std::string_view kind, const Fields& fields) {
  std::shared_ptr<const Fields> info;
  uint64_t wipes;
  {
    std::lock_guard lk(mu_);
    if (!enabled_) return;
    info = info_;
    wipes = wipes_;
  }
  Fields f = Clean(fields);
  for (const auto& [name, value] : *info) f[name] = value;
  f["k"] = cleanLabel(kind);
  f["t"] = unixSeconds();

  base::JSON record(f);
  if (!encodable(record)) return;
  const std::string text = base::WriteJSON(record);
  std::vector<uint8_t> sealed(text.size() + kSealOverhead);
  if (crypto_box_seal(sealed.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                      pub_.data()) != 0)
    return;
  // A record that no upload frame can carry would stall every later upload.
  if (sealed.size() > tun::kMaxDatagram) return;

  std::lock_guard lk(mu_);
  if (!enabled_ || wipes_ != wipes) return;
  append(sealed);
}

std::string Collector::InstallID() {
  std::lock_guard lk(mu_);
  return installID(false);
}

std::string Collector::ResetID() {
  std::lock_guard lk(mu_);
  return installID(true);
}

std::string Collector::installID(bool renew) {
  const std::string path = dir_ + "/install_id";
  const int64_t now = unixSeconds();
  if (!renew) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (auto id = validInstallID(text.str(), now)) return *id;
  }
  std::array<uint8_t, kInstallIDLength / 2> raw{};
  base::SecureRandom(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : raw) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  const std::string line = id + " " + std::to_string(now) + "\n";
  WriteOwnerOnlyFile(path, line);
  return id;
}

}  // namespace halvik::telemetry
