// The operator's commands of halvik-server: keys, tokens, access keys and connection URIs.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/server_config.h"
#include "token/access.h"

namespace halvik::server {

// "keygen [x25519|ed25519]": a fresh key pair, as "private: ..." and "public: ..." lines.
base::Error keygenCommand(const std::vector<std::string>& args, std::ostream& out);

inline constexpr const char* kInitConfigFile = "halvik-server.json";

// "init --host H [--site S] [--config FILE]": writes FILE (kInitConfigFile by default), a
// starter config with fresh keys, listening on every address (UDP 4433, TCP 4434, REALITY 443
// imitating S, www.example.com by default) and offering those ports at host H in the tokens it
// issues. The file is created readable by its owner only and never replaces another; out gets
// its name, not the keys.
base::Error initCommand(const std::vector<std::string>& args, std::ostream& out);

// The commands that work on a server config (its file given with --config):
// Day counts are whole numbers up to 36500; a host is a DNS name or an IP address.
//   token --client PUB [--days N]          a token for the client key, which is let in
//   access --sub NAME [--days N] [--volume MB] [--referrer SUB] [--reward-days N]
//                                           a new subscription and its access key
//   uri [--host H] [--transports udp,tcp] [--key PRIV]
//                                           a version-1 URI for a (new) client key, let in
//   uri --token yes [--key PRIV] [--days N] a version-2 URI: a token for a (new) client key
//   revoke --client PUB                     the key is refused by every server on the store
//   devices --sub NAME                      the subscription's devices, last seen and bytes
//   usage [--sub NAME]                      volume used and left, per subscription
// table is the access-key table whose entry 1 seals access keys.
base::Error configCommand(const std::string& command, const std::vector<std::string>& args,
                          const ServerConfig& cfg, const token::AccessKeyTable& table,
                          std::ostream& out);

// "logs --key PRIV [--install ID]": opens the stored log uploads (all installs, or the one
// given) with the log private key and prints every record as one JSON line with its
// "install" added. PRIV "-" reads the key from the first line of in, which keeps it off the
// command line. Records the key cannot open are counted, and fail the command at the end.
base::Error logsCommand(const std::vector<std::string>& args, const ServerConfig& cfg,
                        std::istream& in, std::ostream& out);

}  // namespace halvik::server
