#include "helper/server_answer.h"

#include "base/json.h"

namespace halvik::helper {

std::optional<std::string> embeddableJSON(std::string_view bytes) {
  // No JSON text holds a zero byte, and the reader takes one for the end of its input, which
  // would let anything after it through unchecked.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (!base::ParseJSON(bytes).ok()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  bool inString = false, escaped = false;
  for (char c : bytes) {
    if (inString) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

}  // namespace halvik::helper
