// The domain-separation labels of credentials. A signing label's trailing zero byte is part of
// the signed message; the key-derivation label has none.
#pragma once

#include <string_view>

namespace halvik::token {

inline constexpr std::string_view kTokenLabel{"halvik token v1\0", 16};
inline constexpr std::string_view kAccessKeyLabel{"halvik access key v1\0", 21};
inline constexpr std::string_view kDirectoryCertLabel{"halvik directory cert v1\0", 25};
inline constexpr std::string_view kTokenKeyInfo{"halvik token key", 16};

}  // namespace halvik::token
