#include "session/hello.h"

#include <algorithm>

#include "base/rand.h"
#include "wire/varint.h"

namespace halvik::session {

const base::Error errUnsupportedVersion = base::New("unsupported peer version");
const base::Error errBadHello = base::New("bad hello");

namespace {

constexpr size_t sessionLen = sizeof(hello::id) + sizeof(hello::secret);

// Uniform in 0..max.
size_t paddingCount(size_t max) { return static_cast<size_t>(base::FastRandN(uint64_t(max) + 1)); }

}  // namespace

std::vector<uint8_t> hello::encode(bool server) const {
  const size_t padding = paddingCount(server ? maxServerHelloPadding : maxClientHelloPadding);
  std::vector<uint8_t> b;
  b.reserve(2 + wire::maxVarintLen + sessionLen + 1 + padding);
  b.push_back(mode);
  b.push_back(helloVersion);
  wire::AppendUvarint(b, window);
  if (helloCarriesSession(server, mode)) {
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), secret.begin(), secret.end());
  }
  if (pathKeys) b.push_back(0x01);
  b.resize(b.size() + padding, 0x00);
  return b;
}

base::Result<hello> parseHello(std::span<const uint8_t> b, bool fromServer) {
  if (b.size() <= 2 || b[1] != helloVersion) return errUnsupportedVersion;
  hello h;
  h.mode = b[0];
  auto rest = b.subspan(2);
  size_t n = wire::Uvarint(rest, h.window);
  if (n == 0 || h.window == 0) return errBadHello;
  rest = rest.subspan(n);
  if (helloCarriesSession(fromServer, h.mode)) {
    if (rest.size() < sessionLen) return errBadHello;
    std::copy_n(rest.begin(), h.id.size(), h.id.begin());
    std::copy_n(rest.begin() + h.id.size(), h.secret.size(), h.secret.begin());
    rest = rest.subspan(sessionLen);
  }
  if (!rest.empty()) h.pathKeys = (rest[0] & 1) != 0;
  return h;
}

}  // namespace halvik::session
