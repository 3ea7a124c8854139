// The records that tokens and access keys decode into, and the time form their expiries use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvik::token {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Wall-clock time in whole seconds since 1970. Expiries reach 2^40 seconds, beyond what a
// nanosecond clock can hold, so credentials never use system_clock::time_point directly.
using Instant = std::chrono::sys_seconds;
// The zero time point: operations given it skip their expiry tests.
inline constexpr Instant kNoTime{};
inline bool IsZero(Instant t) { return t == kNoTime; }
// The current wall-clock time, rounded down to the second.
Instant NowSeconds();

// The largest expiry a credential may carry, in Unix seconds.
inline constexpr uint64_t kMaxExpiry = uint64_t{1} << 40;

// One server address of a token and what it offers.
struct Endpoint {
  std::string Addr;        // host:port
  std::string Transports;  // comma-separated transport names
  int64_t UDPPort = 0;
  std::optional<Bytes> RealityPub;
  std::vector<std::string> SNIs;
  std::optional<Bytes> ShortID;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A decoded token body.
struct Token {
  uint64_t Serial = 0;
  Instant Expiry{};  // 1970-01-01 when the body has no expiry
  Bytes ServerKey;
  std::optional<Bytes> LogKey;
  std::vector<Endpoint> Endpoints;
  std::optional<Bytes> Cert;  // a directory cert vouching for the signing key

  friend bool operator==(const Token&, const Token&) = default;
};

// An opened access key: the token contents plus the subscription they belong to.
struct AccessKey {
  halvik::token::Token Token;
  std::string Sub;
  Bytes Secret;

  friend bool operator==(const AccessKey&, const AccessKey&) = default;
};

}  // namespace halvik::token
