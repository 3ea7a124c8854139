#include "token/builtin.h"

#include "halvik/builtin_keys.h"
#include "base/keys.h"

namespace halvik::token {

std::string_view BuiltinOperatorKey() { return HALVIK_BUILTIN_OPERATOR_KEY; }

std::string_view BuiltinLogKey() { return HALVIK_BUILTIN_LOG_KEY; }

const AccessKeyTable& BuiltinAccessTable() {
  static const AccessKeyTable table = [] {
    // The build validates the setting, so the key always decodes.
    auto key = base::DecodeKey(HALVIK_BUILTIN_ACCESS_TABLE_KEY);
    return key ? AccessKeyTable{{1, *key}} : AccessKeyTable{};
  }();
  return table;
}

}  // namespace halvik::token
