#include "telemetry/scrub.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace halvik::telemetry {

namespace {

// A cut that falls inside an address or host name drops that torn run (up to this length), so
// that its leading part is not kept unscrubbed.
constexpr size_t kMaxTornRun = 256;

// The extensions of the C++ sources of the service and of its companion apps (Kotlin on
// Android, Swift on Apple platforms), as they appear in crash frames ("Handler.kt:12").
constexpr std::array<std::string_view, 3> kSourceExtensions{".cpp", ".kt", ".swift"};

// First words of the package paths and library names of crash frames: ours, the Iranian app
// namespace, the runtimes whose frames appear in reports (Go-style "runtime.gopark", the
// JVM and Android), and the shared libraries of a Linux backtrace ("libc.so.6",
// "ld-linux-x86-64.so.2", "linux-vdso.so.1").
constexpr std::array<std::string_view, 16> kCodePrefixes{
    "halvik", "ir.",    "sync",    "net",      "internal", "os",      "io",     "runtime",
    "lib",    "ld-linux", "linux", "java",     "kotlin",   "android", "dalvik", "okhttp3"};

const RE2& ipv4() {
  static const RE2 re(R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)");
  return re;
}
const RE2& ipv6() {
  static const RE2 re(R"(\b[0-9a-fA-F]{0,4}(?::[0-9a-fA-F]{0,4}){2,7}\b)");
  return re;
}
const RE2& hostName() {
  static const RE2 re(R"(\b(?:[a-zA-Z0-9-]+\.)+[a-zA-Z]{2,}\b)");
  return re;
}

bool isAddressByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == ':' || c == '-';
}

bool keepNone(std::string_view) { return false; }

bool keepIPv6(std::string_view m) {
  const bool twoColons = std::count(m.begin(), m.end(), ':') >= 2;
  const bool hexDigit = m.find_first_of("0123456789abcdefABCDEF") != std::string_view::npos;
  return !(twoColons && hexDigit);
}

bool keepCodeLocation(std::string_view m) {
  for (std::string_view ext : kSourceExtensions)
    if (m.ends_with(ext)) return true;
  for (std::string_view p : kCodePrefixes)
    if (m.starts_with(p)) return true;
  return false;
}

// Replaces every match of re in text with repl, unless keep(match) says it stays. Each search
// starts where the previous match ended, with the text before it as context for \b; none of
// the patterns matches empty text, so every round moves on.
std::string replaceAll(std::string_view text, const RE2& re, std::string_view repl,
                       bool (*keep)(std::string_view)) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    const std::string_view match(m.data(), m.size());
    if (keep(match))
      out.append(match);
    else
      out.append(repl);
    pos = start + m.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The first kMaxScan bytes, less a run of address characters that the cut tore.
std::string_view bounded(std::string_view text) {
  if (text.size() <= kMaxScan) return text;
  size_t end = kMaxScan;
  if (isAddressByte(text[end - 1]) && isAddressByte(text[end])) {
    size_t runStart = end;
    while (runStart > end - kMaxTornRun && isAddressByte(text[runStart - 1])) --runStart;
    if (!isAddressByte(text[runStart - 1])) end = runStart;
  }
  return text.substr(0, end);
}

}  // namespace

std::string Scrub(std::string_view text) {
  std::string s = replaceAll(bounded(text), ipv4(), "[ip]", keepNone);
  s = replaceAll(s, ipv6(), "[ip]", keepIPv6);
  s = replaceAll(s, hostName(), "[host]", keepCodeLocation);
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

std::string cleanLabel(std::string_view text) {
  text = text.substr(0, text.find('@'));
  return Scrub(text.substr(0, kMaxLabel));
}

}  // namespace halvik::telemetry
