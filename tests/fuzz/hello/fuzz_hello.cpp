// Hellos in both roles: no crash; an accepted hello encodes in the same role and parses back
// equal.
#include <cstdlib>
#include <vector>

#include "session/hello.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  for (bool fromServer : {true, false}) {
    auto h = session::parseHello(input, fromServer);
    if (!h) {
      if (!base::Is(h.error(), session::errBadHello) &&
          !base::Is(h.error(), session::errUnsupportedVersion))
        std::abort();
      continue;
    }
    if (h->window == 0) std::abort();
    auto again = session::parseHello(h->encode(fromServer), fromServer);
    if (!again || !(*again == *h)) std::abort();
  }
  return 0;
}
