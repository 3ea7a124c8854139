// Key and short-ID texts: no crash, and an accepted short ID reads back as its own digits.
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = halvik::base::DecodeKey(text)) {
    if (text.size() != 43) std::abort();
  }
  if (auto id = halvik::base::ParseShortID(text)) {
    std::string hex;
    for (size_t i = 0; i < text.size() / 2; ++i) hex += fmt::format("{:02x}", (*id)[i]);
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex != lower) std::abort();
    for (size_t i = text.size() / 2; i < 8; ++i)
      if ((*id)[i] != 0) std::abort();
  }
  return 0;
}
