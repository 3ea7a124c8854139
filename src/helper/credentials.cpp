/*
 * Cleans pasted text and imports tokens, supplying the operator key where a config lacks it.
 */
#include "helper/credentials.h"

#include "core/config_v2.h"

namespace halvik::helper {

std::string withoutWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The range covers tab, line feed, vertical tab, form feed and carriage return.
  for (char c : text)
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) out += c;
  return out;
}

base::Result<core::Config> importToken(std::string_view tokenText, const core::Config& c,
                                       std::string_view operatorKey) {
  if (c.V == 1 && c.Operator.empty()) {
    // A copy, so the caller's config stays unchanged.
    core::Config withKey = c;
    withKey.Operator = std::string(operatorKey);
    return core::ImportToken(withKey, tokenText);
  }
  return core::ImportToken(c, tokenText);
}

}  // namespace halvik::helper
