// The state file reader: whatever the bytes, decoding returns, and what it decoded encodes to a
// file that decodes again, without error, to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/state_file.h"

namespace {

bool same(const halvik::host::leftovers& a, const halvik::host::leftovers& b) {
  if (a.direct.size() != b.direct.size() || a.dns.size() != b.dns.size()) return false;
  for (size_t i = 0; i < a.direct.size(); ++i)
    if (a.direct[i].luid != b.direct[i].luid || !(a.direct[i].gw == b.direct[i].gw) ||
        a.direct[i].v6 != b.direct[i].v6)
      return false;
  for (size_t i = 0; i < a.dns.size(); ++i)
    if (a.dns[i].luid != b.dns[i].luid || a.dns[i].v4 != b.dns[i].v4 || a.dns[i].v6 != b.dns[i].v6)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  halvik::host::leftovers rec;
  (void)halvik::host::decodeLeftovers(text, rec);
  halvik::host::leftovers again;
  if (halvik::host::decodeLeftovers(halvik::host::encodeLeftovers(rec), again)) __builtin_trap();
  if (!same(rec, again)) __builtin_trap();
  return 0;
}
