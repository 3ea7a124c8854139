// Quoting any bytes gives a double-quoted, valid UTF-8 text without raw control characters.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string q = halvik::base::Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  std::string_view rest(q);
  while (!rest.empty()) {
    auto d = halvik::base::DecodeRune(rest);
    if (d.rune == 0xFFFD && d.size == 1) std::abort();  // invalid UTF-8 left in the output
    if (d.rune < 0x20 || d.rune == 0x7F) std::abort();
    rest.remove_prefix(d.size);
  }
  return 0;
}
