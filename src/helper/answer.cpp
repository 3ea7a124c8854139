/*
 * Builds a JSON object from two stores, parsed members and raw texts. Each setter erases its key
 * from the other store, so a key lives in one at most and write's merge never meets equal keys.
 */
#include "helper/answer.h"

namespace halvik::helper {

base::JSON& Answer::operator[](const std::string& key) {
  texts_.erase(key);
  return members_[key];
}

void Answer::setText(const std::string& key, std::string json) {
  members_.erase(key);
  texts_[key] = std::move(json);
}

bool Answer::contains(std::string_view key) const {
  return members_.contains(key) || texts_.contains(key);
}

std::string Answer::write() const {
  std::string out = "{";
  auto member = members_.begin();
  auto text = texts_.begin();
  // Both sides are sorted by key in byte order; merge them.
  while (member != members_.end() || text != texts_.end()) {
    const bool takeText =
        member == members_.end() || (text != texts_.end() && text->first < member.key());
    // Anything beyond the opening brace means a member precedes this one.
    if (out.size() > 1) out += ',';
    if (takeText) {
      base::AppendJSONString(out, text->first);
      out += ':';
      // Appended unparsed, so an invalid text would spoil the whole object.
      out += text->second;
      ++text;
    } else {
      base::AppendJSONString(out, member.key());
      out += ':';
      out += base::WriteJSON(member.value());
      ++member;
    }
  }
  out += '}';
  return out;
}

}  // namespace halvik::helper
