// The named services ("halvik:" and a name) that answer one request body with one answer or a
// reset code: places, account, version, referrals, claims, emergency configs and device
// registration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "server/server_config.h"
#include "server/store.h"

namespace halvik::server {

// Reset codes of the server's refusals.
inline constexpr uint64_t kResetRefused = 1;    // destination forbidden, unreachable or unknown
inline constexpr uint64_t kResetNotListed = 4;  // the client has no registered device
inline constexpr uint64_t kResetNoVolume = 5;
inline constexpr uint64_t kResetExpired = 6;
inline constexpr uint64_t kResetLoggedOut = 7;
inline constexpr uint64_t kResetEmergencyUsed = 8;
inline constexpr uint64_t kResetOldKey = 9;

// Largest request body a named service reads.
inline constexpr size_t kMaxNamedBody = 16384;

// What one session's client is to the named services.
struct clientState {
  crypto::Key key{};
  bool listed = false;  // let in by the operator or registered; unlisted clients may only register
  std::string place;    // the place this session asked for
};

// Why a subscription may not be used at now, as a reset code; 0 when it may.
uint64_t subscriptionRefusal(const subscription& s, int64_t now);

struct namedReply {
  std::string body;
  uint64_t reset = 0;  // when set, the stream is reset with this code and body is not sent
  bool isReset = false;
};

class namedServices {
 public:
  namedServices(const ServerConfig& cfg, store& db) : cfg_(cfg), db_(db) {}
  // Whether an unlisted client may use service.
  static bool openToUnlisted(std::string_view service);
  // The answer to one request; updates client (place, listed) as the request implies.
  namedReply answer(std::string_view service, std::string_view body, clientState& client,
                    int64_t now);

 private:
  namedReply place(std::string_view body, clientState& client);
  namedReply account(const clientState& client, int64_t now);
  namedReply emergency(const clientState& client, int64_t now);
  namedReply referrals(const clientState& client);
  namedReply claim(std::string_view body, const clientState& client);
  namedReply registerDevice(std::string_view body, clientState& client, int64_t now);
  namedReply issueToken(const subscription& sub, const crypto::Key& client, int64_t now);

  const ServerConfig& cfg_;
  store& db_;
};

}  // namespace halvik::server
