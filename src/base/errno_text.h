// The text of an errno value, as the C library of Linux words it.
#pragma once

#include <string>

namespace halvik::base {

std::string ErrnoText(int code);

}  // namespace halvik::base
