// A collector in a fresh data folder with a log key pair of the test's own, and helpers that
// write and read segment files the way the collector does.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/json.h"
#include "telemetry/collector.h"
#include "telemetry/segment_file.h"

namespace halvik::telemetry::testing {

namespace fs = std::filesystem;

inline std::vector<uint8_t> readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct collectorRig : ::testing::Test {
  collectorRig() {
    static std::atomic<int> n{0};
    dir = fs::path(::testing::TempDir()) /
          ("halvik_telemetry_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(dir);
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium";
    crypto_box_keypair(pub.data(), priv.data());
    auto c = Open(dir.string(), pub);
    if (!c) ADD_FAILURE() << c.error().text();
    else col = *c;
  }
  ~collectorRig() override {
    col.reset();
    fs::remove_all(dir);
  }

  fs::path logs() const { return dir / "logs"; }
  std::vector<std::string> segmentNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(logs())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The sealed records of every segment, oldest first.
  std::vector<std::vector<uint8_t>> sealedRecords() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& name : segmentNames()) {
      const auto bytes = readBytes(logs() / name);
      for (auto r : segmentRecords(bytes)) out.emplace_back(r.begin(), r.end());
    }
    return out;
  }
  // A sealed record opened with the operator's private key, as JSON; nullopt when it does not open.
  std::optional<base::JSON> openRecord(const std::vector<uint8_t>& sealed) const {
    if (sealed.size() < crypto_box_SEALBYTES) return std::nullopt;
    std::string plain(sealed.size() - crypto_box_SEALBYTES, '\0');
    if (crypto_box_seal_open(reinterpret_cast<uint8_t*>(plain.data()), sealed.data(), sealed.size(),
                             pub.data(), priv.data()) != 0)
      return std::nullopt;
    return base::JSON::parse(plain);
  }
  std::vector<base::JSON> records() const {
    std::vector<base::JSON> out;
    for (const auto& s : sealedRecords()) {
      auto j = openRecord(s);
      EXPECT_TRUE(j.has_value()) << "a record the operator's key does not open";
      if (j) out.push_back(*j);
    }
    return out;
  }
  // Writes a segment of count records of size bytes each (any bytes: uploads do not open them).
  void writeSegment(const std::string& name, size_t count, size_t size, uint8_t fill = 0x5a) const {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) appendEntry(bytes, std::vector<uint8_t>(size, fill));
    std::ofstream(logs() / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
  }

  fs::path dir;
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> pub{};
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> priv{};
  std::shared_ptr<Collector> col;
};

}  // namespace halvik::telemetry::testing
