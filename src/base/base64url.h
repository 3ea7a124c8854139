// Base64 (RFC 4648): the URL-safe alphabet without padding (section 5) used for keys and
// connection URIs, and the standard padded alphabet (section 4). Decoding is strict: no
// characters outside the alphabet (line breaks included) and no non-zero trailing bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvik::base {

std::string EncodeBase64URL(std::span<const uint8_t> data);
// Errors read "illegal base64 data at input byte N", N the offset of the offending character.
Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view text);

std::string EncodeBase64Std(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> DecodeBase64Std(std::string_view text);

}  // namespace halvik::base
