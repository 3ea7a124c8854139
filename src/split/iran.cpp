#include "split/iran.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "split/iran_text.h"

namespace halvik::split {

namespace {

struct Lists {
  std::vector<base::IPPrefix> v4, v6;
};

// Parses the built-in text once; a line that does not parse is skipped.
const Lists& load() {
  static std::once_flag once;
  static Lists lists;
  std::call_once(once, [] {
    std::string_view text = iranText();
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      auto p = base::IPPrefix::Parse(line);
      if (!p) continue;
      (p->addr().is4() ? lists.v4 : lists.v6).push_back(*p);
    }
  });
  return lists;
}

}  // namespace

std::vector<base::IPPrefix> Iran(bool v6) {
  const Lists& l = load();
  return v6 ? l.v6 : l.v4;
}

bool Contains(const base::IPAddr& addr) {
  const Lists& l = load();
  base::IPAddr a = addr.Unmap();
  if (!a.valid()) return false;
  const auto& list = a.is4() ? l.v4 : l.v6;
  // The last prefix whose network address is at or below a is the only one that can hold it.
  auto it = std::upper_bound(list.begin(), list.end(), a,
                             [](const base::IPAddr& x, const base::IPPrefix& p) {
                               return x.value() < p.addr().value();
                             });
  if (it == list.begin()) return false;
  return std::prev(it)->Contains(a);
}

}  // namespace halvik::split
