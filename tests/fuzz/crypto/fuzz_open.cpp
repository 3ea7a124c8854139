// Opening packets: arbitrary input never crashes, never authenticates under the wrong keys and
// leaves short input untouched; opened into another buffer it is never written to and comes out
// as opened in place; a sealed packet opens back and fails once any byte changes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/packet.h"

using namespace halvik;

namespace {

struct fixedKeys {
  crypto::Keys client, server;
  fixedKeys() {
    crypto::Key a{}, b{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i), b[i] = uint8_t(0x80 + i);
    crypto::noise::CipherState ca(a), cb(b);
    client = *crypto::newKeys(&ca, &cb);
    server = *crypto::newKeys(&cb, &ca);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fixedKeys keys;
  const std::vector<uint8_t> input(data, data + size);
  std::vector<uint8_t> out(size);
  auto apart = keys.server.OpenTo(input, out);
  if (!std::equal(input.begin(), input.end(), data)) std::abort();
  std::vector<uint8_t> packet(data, data + size);
  auto opened = keys.server.Open(packet);
  if (size < crypto::packetOverhead && (opened || !std::equal(packet.begin(), packet.end(), data)))
    std::abort();
  if (apart.ok() != opened.ok()) std::abort();
  if (opened && (apart->Number != opened->Number ||
                 !std::ranges::equal(apart->Payload, opened->Payload)))
    std::abort();

  // Seal the input as a payload under a number taken from its first bytes.
  if (size < 9) return 0;
  uint64_t number = 0;
  std::memcpy(&number, data, 8);
  if (number == crypto::reservedPacketNumber) return 0;
  std::vector<uint8_t> payload(data + 9, data + size);
  std::vector<uint8_t> sealed;
  keys.client.Seal(sealed, number, payload);
  auto copy = sealed;
  auto back = keys.server.Open(copy);
  if (!back || back->Number != number || back->Payload.size() != payload.size() ||
      !std::equal(payload.begin(), payload.end(), back->Payload.begin()))
    std::abort();
  copy = sealed;
  copy[data[8] % copy.size()] ^= uint8_t(1 + data[size - 1] % 255);
  if (keys.server.Open(copy)) std::abort();
  return 0;
}
