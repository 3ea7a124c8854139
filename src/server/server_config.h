// halvik-server's configuration file: a JSON object naming the listeners, the keys, the
// REALITY camouflage, who may connect, where streams may go and where state is kept.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/result.h"
#include "crypto/keys.h"
#include "token/issue.h"
#include "transport/reality_auth.h"

namespace halvik::server {

struct RealitySettings {
  std::vector<std::string> listen;              // "ip:port"
  crypto::KeyPair key;                          // the X25519 REALITY key
  std::string site;                             // the site name clients present (SNI)
  std::string fallback;                         // host:port that unauthenticated visits reach
  std::vector<transport::RealityShortID> shortIDs;
  int maxConnections = 512;  // handshakes and fallback relays at once; accepting pauses past it
};

struct ServerConfig {
  std::vector<std::string> udp;  // listen addresses per transport
  std::vector<std::string> tcp;
  std::optional<RealitySettings> reality;
  crypto::KeyPair key;                         // the server's static key
  std::optional<token::SigningKey> operatorKey;  // signs tokens; enables registration
  std::vector<crypto::Key> allow;              // client public keys always let in
  bool open = false;                           // let every client key in
  std::vector<std::string> places;             // exit places offered; the first is home
  std::string version;                         // the latest app version
  std::string emergency;                       // the emergency config handed out once per account
  std::string logs;                            // folder of stored log uploads; empty: none
  std::string db;                              // SQLite file or postgres:// string; empty: in memory
  std::string metrics;                         // "host:port" serving /metrics; empty: none
  int maxDevices = 3;                          // devices per account
  std::vector<base::IPPrefix> allowDest;       // exceptions to denyDest
  std::vector<base::IPPrefix> denyDest;        // refused to clients, beside the host's own addresses
  int64_t udpIdleSeconds = 60;                 // a relayed UDP flow ends after this silence
  int64_t tokenDays = 30;                      // lifetime of tokens issued by registration
  std::vector<token::Endpoint> endpoints;      // public addresses written into issued tokens
  int maxSessions = 1024;                      // client sessions at once; more are refused
  // Sessions whose client has not yet sent an authenticated packet (a replayed first handshake
  // message makes one): at most this many in all and per client key; the rest are refused.
  int maxUnconfirmed = 128;
  int maxUnconfirmedPerKey = 4;
  int64_t relayWriteSeconds = 30;              // a relay's write to a destination that reads nothing fails after this
  int maxStreams = 1024;                       // streams one client may have open at once; more are reset
  // Test setting: milliseconds that the answer of a named service waits before it is sent, by
  // service name ("place"); a wait ends early when the server stops.
  std::map<std::string, int64_t> namedDelayMs;
  // Test setting: answers that a named service gives instead of its own, by service name, one
  // per request in turn; once they are used up the service answers for itself again.
  std::map<std::string, std::vector<std::string>> namedAnswers;
};

// Loopback, private, link-local, shared, multicast and reserved ranges of IPv4 and IPv6.
std::vector<base::IPPrefix> defaultDeniedDestinations();

// Members: "udp", "tcp" (lists of "ip:port"), "reality" {"listen", "key", "site", "fallback",
// "short_ids"}, "key", "operator_key", "allow", "open", "places", "version", "emergency",
// "logs", "db", "metrics", "max_devices", "allow_dest", "deny_dest", "udp_idle_s", "token_days" (at most
// 36500), "max_sessions", "max_unconfirmed", "max_unconfirmed_per_key", "relay_write_s", "max_streams" and
// "endpoints" [{"addr", "transports", "udp_port"}] (REALITY endpoints take the key, site and
// first short ID of "reality", which may also set "max_connections"), "named_delay_ms"
// {service: milliseconds} and "named_answers" {service: [texts]}. Keys are
// 43 characters of unpadded base64url (private keys; the operator key is an Ed25519 seed).
base::Result<ServerConfig> ParseServerConfig(std::string_view json);
// A DNS name (letters, digits and hyphens in dot-separated labels) or an IP address literal,
// an IPv6 one with or without brackets.
bool ValidHost(std::string_view host);
base::Result<ServerConfig> LoadServerConfig(const std::string& path);

}  // namespace halvik::server
