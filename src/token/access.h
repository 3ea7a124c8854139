// Access keys: credentials sealed under a key the app carries, signed by the operator.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "token/primitives.h"
#include "token/token.h"

namespace halvik::token {

inline constexpr size_t kMinAccessKeySize = 94;
inline constexpr size_t kMaxAccessKeySize = 2900;
inline constexpr uint8_t kAccessKeyVersion = 65;  // 'A'
inline constexpr std::string_view kAccessKeyPrefix = "halvik://sub/";
inline constexpr size_t kMinSecretSize = 16;

// Access-key encryption keys by their one-byte number.
class AccessKeyTable {
 public:
  AccessKeyTable() = default;
  AccessKeyTable(std::initializer_list<std::pair<uint8_t, Key32>> entries) : entries_(entries) {}
  // The key with this number, or null.
  const Key32* find(uint8_t number) const;

 private:
  std::vector<std::pair<uint8_t, Key32>> entries_;
};

// Opens an access key text: optionally prefixed with "halvik://sub/", surrounding white space
// and trailing "=" tolerated. Its signature is checked against operatorKey without testing a
// directory cert's expiry; a zero now skips the key's own expiry test.
base::Result<AccessKey> OpenAccess(std::string_view text, ByteView operatorKey, Instant now,
                                   const AccessKeyTable& table);

}  // namespace halvik::token
