#include "helper/helper.h"

#include "token/builtin.h"

namespace halvik::helper {

helper::helper() : operatorKey(token::BuiltinOperatorKey()) {}

}  // namespace halvik::helper
