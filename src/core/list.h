// Comma-separated lists of the connection config (server addresses, transport names).
#pragma once

#include <string_view>
#include <vector>

namespace halvik::core {

// The pieces of text split at ",", each with surrounding ASCII white space removed; empty
// pieces are kept (the empty text is one empty piece).
inline std::vector<std::string_view> splitList(std::string_view text) {
  auto trim = [](std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
  };
  std::vector<std::string_view> pieces;
  while (true) {
    size_t comma = text.find(',');
    pieces.push_back(trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace halvik::core
