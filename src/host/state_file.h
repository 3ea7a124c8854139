// The state file: what a run changed on the host outside the tunnel adapter, kept so that the
// next run can undo it after a crash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "platform/host.h"

namespace halvik::host {

// "state.json" in the data folder.
std::string StatePath(const std::string& dataDir);

// The state file's record.
struct leftovers {
  struct directEntry {
    platform::Luid luid = 0;
    platform::Gateway gw;
    bool v6 = false;
  };
  struct dnsEntry {
    platform::Luid luid = 0;
    std::vector<base::IPAddr> v4;
    std::vector<base::IPAddr> v6;
  };
  std::vector<directEntry> direct;
  std::vector<dnsEntry> dns;

  bool empty() const { return direct.empty() && dns.empty(); }
};

// One compact JSON object: {"direct":[{"luid":..,"gw":"..","v6":false}],"dns":[{"luid":..,
// "v4":[..] or null,"v6":[..] or null}]}, each array left out when empty.
std::string encodeLeftovers(const leftovers& rec);
// Decodes as much as it can into rec: a member of the wrong type is skipped and the first such
// error returned; text that is not JSON decodes nothing.
base::Error decodeLeftovers(std::string_view text, leftovers& rec);

// Writes rec to path through a temporary file, an fsync and a rename (mode 0600), or removes
// path when rec is empty.
base::Error writeStateFile(const std::string& path, const leftovers& rec);

// Undoes what the state file at path records, removes it and logs what it did.
void cleanupLeftovers(platform::Host& host, const std::string& path);

}  // namespace halvik::host
