// Handshake messages from the network: the server reading a first message and the client
// reading a reply never crash; the client never accepts a reply that no holder of the server's
// private key wrote.
#include <cstdlib>
#include <vector>

#include "crypto/handshake.h"

using namespace halvik;

namespace {

crypto::KeyPair pairOf(uint8_t seed) {
  crypto::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i);
  return *crypto::KeyPairFromPrivate(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::KeyPair client = pairOf(1), server = pairOf(50);
  std::vector<uint8_t> input(data, data + size);
  (void)crypto::NewServerHandshake(server, input);

  auto start = crypto::NewClientHandshake(client.Private, client.Public, server.Public, {});
  if (!start) std::abort();
  if (start->Handshake.Finish(input)) std::abort();
  return 0;
}
