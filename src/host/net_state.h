// The host changes made for one tunnel: the adapter's addresses, routes and DNS (up), the
// real default route followed every few seconds with the socket hook's interface and the
// direct routes kept on it (refresh), the DNS of the other interfaces (dns.h), the state file
// that lets a later run undo it all (state_file.h), and down, which undoes it.
//
// Locking: mu_ is held for the whole of refresh and down, and the state file is written
// under it. bindIndex is an atomic read by every dialing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "host/dns.h"
#include "platform/host.h"

namespace halvik::host {

using platform::Family;
using platform::Luid;

// One default route; the zero value means none.
struct defRoute {
  Luid luid = 0;
  uint32_t index = 0;
  platform::Gateway gateway;

  friend bool operator==(const defRoute&, const defRoute&) = default;
};

// The direct routes added for one family through one default route.
struct direct {
  defRoute via;
  // The prefixes whose route this set created (not those that existed already).
  std::vector<base::IPPrefix> added;
  // True while addDirect runs on the set: the set is recorded before its first route.
  bool filling = false;

  // Deletes the routes in added (routes already gone are skipped silently), then empties it.
  void del(platform::Host& host);
};

// The interface index to which protect binds sockets; 0 when none is known.
extern std::atomic<uint32_t> bindIndex;

// The tunnel's addresses, routes and DNS servers.
inline constexpr std::string_view kTunAddr4 = "10.111.0.2/24";
inline constexpr std::string_view kTunAddr6 = "fd3a:71c4:9e20::2/64";
inline constexpr std::string_view kTunRoutes[] = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
inline constexpr std::string_view kTunDNS4 = "1.1.1.1";
inline constexpr std::string_view kTunDNS6 = "2606:4700:4700::1111";

class netState {
 public:
  netState(std::shared_ptr<platform::Host> host, std::string statePath, Luid tun, bool iranDirect);
  netState(const netState&) = delete;
  netState& operator=(const netState&) = delete;

  // Follows the real default route: keeps bindIndex, the direct routes and the other
  // interfaces' DNS up to date and rewrites the state file. True when the default route of a
  // family changed since the last call. After down it changes nothing and returns false.
  bool refresh();
  // Undoes the direct routes and the DNS takeover, clears bindIndex and removes the state file.
  // The tunnel's own settings go with its adapter. Later calls do nothing.
  void down();

  Luid tun() const { return tun_; }

  // A copy of the current sets and saved servers, for callers that report them.
  struct View {
    std::vector<std::pair<Family, host::direct>> sets;
    std::vector<std::pair<Luid, savedDNS>> dns;
    bool finished = false;
  };
  View view() const;

 private:
  void replaceDNS();
  void save();

  const std::shared_ptr<platform::Host> host_;
  const std::string statePath_;
  const Luid tun_;
  const bool iranDirect_;

  mutable std::mutex mu_;
  std::optional<defRoute> last_[2];
  std::optional<direct> direct_[2];
  std::vector<std::pair<Luid, savedDNS>> dns_;  // in takeover order
  bool finished_ = false;
};

// Configures the adapter called name: interface settings, addresses, the four half-default
// routes, its DNS servers, then one refresh. On an error after the adapter was found, net is
// the state built so far (undo it with down); when the adapter is not found, net is empty.
struct UpResult {
  std::shared_ptr<netState> net;
  base::Error err;
};
UpResult up(std::shared_ptr<platform::Host> host, std::string statePath, std::string_view name,
            bool iranDirect);

// down of net; nothing for an absent one.
void down(const std::shared_ptr<netState>& net);

// The default route of the family with the smallest route metric plus interface metric, the
// first of equals, on a connected interface other than excluded.
std::optional<defRoute> realDefault(platform::Host& host, Family family, Luid excluded);

// Adds a route for every Iranian prefix of the family through set.via, appending the ones it
// created to set.added; logs the first failure and a summary.
void addDirect(platform::Host& host, Family family, direct& set);

// The socket hook: binds the socket to bindIndex, or while that is 0 to the real default
// route's interface (any interface, IPv4 first).
base::Error protect(platform::Host& host, uintptr_t socket);
// Installs protect on host as the transport layer's socket hook.
void installProtect(std::shared_ptr<platform::Host> host);

// The kind of the real default route's interface: "none", "ethernet", "wifi" or "other".
std::string netType(platform::Host& host);

}  // namespace halvik::host
