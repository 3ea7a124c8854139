// Names the calling thread for ps, top, debuggers and profilers.
#pragma once

#include <string_view>

namespace halvik::base {

// Names longer than the system allows (15 bytes on Linux) are cut.
void NameThread(std::string_view name);

}  // namespace halvik::base
