#include <cstring>

#include "base/errno_text.h"

namespace halvik::base {

std::string ErrnoText(int code) { return std::strerror(code); }

}  // namespace halvik::base
