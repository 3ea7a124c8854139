// The REALITY server's inspection of a connection's first bytes: record scanning, ClientHello
// parsing and the session ID check under a fixed server key. The scan must never ask for bytes
// it already has, and a parsed hello's fields must lie inside the message.
#include <cstdint>
#include <cstdlib>

#include "transport/reality_server_auth.h"
#include "transport/reality_server_hello.h"

namespace {

using namespace halvik::transport;

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  RealityHelloScan scan = ScanRealityHello(in);
  if (scan.state == RealityHelloScan::kNeedMore && scan.need <= size) std::abort();
  if (scan.state != RealityHelloScan::kComplete) return 0;
  if (scan.message.size() > kRealityMaxHello + 4) std::abort();

  auto hello = ParseRealityClientHello(scan.message);
  if (!hello) return 0;
  if (!inside(hello->random, scan.message) || !inside(hello->sessionID, scan.message) ||
      !inside(hello->x25519, scan.message) || hello->random.size() != 32 || hello->sessionID.size() > 32 ||
      (!hello->x25519.empty() && hello->x25519.size() != 32))
    std::abort();

  // The seed corpus seals its hellos for the key 01 02 .. 20 at time 1767000000.
  RealityServerKeys keys;
  for (size_t i = 0; i < keys.privateKey.size(); i++) keys.privateKey[i] = static_cast<uint8_t>(i + 1);
  keys.shortIDs = {RealityShortID{0x12, 0x34}};
  (void)AuthenticateRealityHello(*hello, keys, 1767000000);
  return 0;
}
