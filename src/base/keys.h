// The text forms of keys and REALITY short IDs.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace halvik::base {

// A 32-byte key written as 43 characters of unpadded base64url. A text that does not decode
// fails with the decoder's error; another length with "key must be 32 bytes, got N".
Result<std::array<uint8_t, 32>> DecodeKey(std::string_view text);

// A short ID: up to 16 hexadecimal digits (either case), an even number of them, filling the
// first bytes of 8; the empty text gives eight zero bytes.
Result<std::array<uint8_t, 8>> ParseShortID(std::string_view text);

}  // namespace halvik::base
