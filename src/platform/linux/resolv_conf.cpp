/*
 * Reads and edits the nameserver lines of resolver file text without touching the disk. split cuts
 * the text into lines and notes the address on each valid nameserver line; the readers collect
 * those addresses, and resolvWithNameservers swaps one family's lines for new ones while copying
 * the others unchanged.
 */
#include "platform/linux/resolv_conf.h"

#include <optional>

namespace halvik::platform {

namespace {

struct Line {
  // A view into the caller's text, which must outlive the line.
  std::string_view text;  // with its newline
  std::optional<base::IPAddr> server;
};

std::vector<Line> split(std::string_view text) {
  std::vector<Line> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    end = end == std::string_view::npos ? text.size() : end + 1;
    Line l{text.substr(i, end - i), std::nullopt};
    std::string_view s = l.text;
    auto skipSpace = [&] {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    };
    skipSpace();
    if (s.substr(0, 10) == "nameserver" && s.size() > 10 && (s[10] == ' ' || s[10] == '\t')) {
      s.remove_prefix(10);
      skipSpace();
      size_t n = s.find_first_of(" \t\r\n#;");
      // An address that does not parse leaves server empty, so the line is kept as ordinary text.
      if (auto a = base::IPAddr::Parse(s.substr(0, n))) l.server = *a;
    }
    lines.push_back(l);
    i = end;
  }
  return lines;
}

bool ofFamily(const base::IPAddr& a, Family f) { return f == Family::V4 ? a.is4() : a.is6(); }

}  // namespace

std::vector<base::IPAddr> resolvNameservers(std::string_view text, Family family) {
  std::vector<base::IPAddr> out;
  for (const Line& l : split(text))
    if (l.server && ofFamily(*l.server, family)) out.push_back(*l.server);
  return out;
}

std::vector<base::IPAddr> resolvNameservers(std::string_view text) {
  std::vector<base::IPAddr> out;
  for (const Line& l : split(text))
    if (l.server) out.push_back(*l.server);
  return out;
}

std::string resolvWithNameservers(std::string_view text, Family family,
                                  const std::vector<base::IPAddr>& servers) {
  std::vector<Line> lines = split(text);
  std::string block;
  for (const auto& s : servers) block += "nameserver " + s.String() + "\n";

  // Where the new lines go: at the first of the family's own lines, else before the other
  // family's first (IPv4) or after its last (IPv6), else at the end.
  std::optional<size_t> at;
  std::optional<size_t> firstOther, lastOther;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].server) continue;
    if (ofFamily(*lines[i].server, family)) {
      if (!at) at = i;
    } else {
      if (!firstOther) firstOther = i;
      lastOther = i;
    }
  }
  if (!at) {
    if (family == Family::V4 && firstOther) at = *firstOther;
    else if (family == Family::V6 && lastOther) at = *lastOther + 1;
    else at = lines.size();
  }

  std::string out;
  // Runs one step past the last line so that a block placed at the end is still written.
  for (size_t i = 0; i <= lines.size(); ++i) {
    if (i == *at) {
      // A last line without its newline must not run into the inserted ones.
      if (!out.empty() && out.back() != '\n' && !block.empty()) out += '\n';
      out += block;
    }
    if (i == lines.size()) break;
    if (lines[i].server && ofFamily(*lines[i].server, family)) continue;
    out += lines[i].text;
  }
  return out;
}

}  // namespace halvik::platform
