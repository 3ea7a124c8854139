// The built-in list text (src/split/iran.txt, embedded at build time).
#pragma once

#include <string_view>

namespace halvik::split {
std::string_view iranText();
}
