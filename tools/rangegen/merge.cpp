#include "rangegen/merge.h"

#include <algorithm>
#include <sstream>

namespace halvik::rangegen {

namespace {

using u128 = unsigned __int128;

struct Range {
  int family;
  u128 lo, hi;  // inclusive
};

// The fewest aligned blocks that cover [lo, hi] exactly.
void split(int family, u128 lo, u128 hi, std::vector<base::IPPrefix>& out) {
  const int bits = family == 4 ? 32 : 128;
  while (true) {
    int len = bits;
    // Grow the block while lo stays aligned to it and it stays inside the range.
    while (len > 0) {
      int hostBits = bits - (len - 1);
      u128 size = hostBits == 128 ? 0 : (static_cast<u128>(1) << hostBits);
      u128 mask = size - 1;  // size 0 means the whole space: mask is all ones
      if ((lo & mask) != 0) break;
      if (hostBits < 128 && lo + mask > hi) break;
      if (hostBits == 128 && !(lo == 0 && hi == ~static_cast<u128>(0))) break;
      len--;
    }
    out.emplace_back(base::IPAddr::FromValue(family, lo), len);
    u128 last = base::IPPrefix(base::IPAddr::FromValue(family, lo), len).Last().value();
    if (last >= hi) return;
    lo = last + 1;
  }
}

base::Result<Range> toRange(const std::string& line) {
  size_t dash = line.find('-');
  if (dash == std::string::npos) {
    auto p = base::IPPrefix::Parse(line);
    if (!p) return base::Errorf("bad prefix {:?}", line);
    if (!p->IsCanonical()) return base::Errorf("prefix {:?} has host bits set", line);
    return Range{p->addr().is4() ? 4 : 6, p->First().value(), p->Last().value()};
  }
  auto a = base::IPAddr::Parse(line.substr(0, dash));
  auto b = base::IPAddr::Parse(line.substr(dash + 1));
  if (!a || !b || a->is4() != b->is4() || b->value() < a->value())
    return base::Errorf("bad range {:?}", line);
  return Range{a->is4() ? 4 : 6, a->value(), b->value()};
}

}  // namespace

base::Result<std::vector<base::IPPrefix>> parseLine(const std::string& line) {
  auto r = toRange(line);
  if (!r) return r.error();
  std::vector<base::IPPrefix> out;
  split(r->family, r->lo, r->hi, out);
  return out;
}

std::vector<base::IPPrefix> merge(std::vector<base::IPPrefix> prefixes) {
  std::vector<Range> ranges;
  for (const auto& p : prefixes)
    ranges.push_back({p.addr().is4() ? 4 : 6, p.First().value(), p.Last().value()});
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.family != b.family ? a.family < b.family : a.lo < b.lo;
  });
  std::vector<base::IPPrefix> out;
  for (size_t i = 0; i < ranges.size();) {
    Range cur = ranges[i++];
    const u128 top = cur.family == 4 ? 0xffffffffu : ~static_cast<u128>(0);
    while (i < ranges.size() && ranges[i].family == cur.family &&
           (cur.hi == top || ranges[i].lo <= cur.hi + 1)) {
      cur.hi = std::max(cur.hi, ranges[i].hi);
      i++;
    }
    split(cur.family, cur.lo, cur.hi, out);
  }
  return out;
}

base::Result<std::string> mergeLists(const std::string& v4Text, const std::string& v6Text) {
  std::vector<base::IPPrefix> all;
  for (const std::string* text : {&v4Text, &v6Text}) {
    std::istringstream in(*text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      n++;
      line.erase(0, line.find_first_not_of(" \t\r"));
      line.erase(line.find_last_not_of(" \t\r") + 1);
      if (line.empty() || line[0] == '#') continue;
      auto ps = parseLine(line);
      if (!ps) return base::Errorf("line {}: {}", n, ps.error());
      all.insert(all.end(), ps->begin(), ps->end());
    }
  }
  std::string out;
  for (const auto& p : merge(std::move(all))) out += p.String() + "\n";
  return out;
}

}  // namespace halvik::rangegen
