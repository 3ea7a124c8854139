// A server's answer as it is embedded in a control answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvik::helper {

// When bytes hold exactly one valid JSON value (white space around it allowed), that value's
// text with every white-space character outside strings removed and nothing else changed, so
// numbers keep their digits and the answer stays one line; otherwise none.
std::optional<std::string> embeddableJSON(std::string_view bytes);

}  // namespace halvik::helper
