// Scrubbing of free text and labels: IP addresses and host names are replaced before an
// event is stored, while code locations of crash reports stay readable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvik::telemetry {

inline constexpr size_t kMaxLabel = 64;
inline constexpr size_t kMaxText = 8192;
// Longer texts are cut to this many bytes before they are scanned, less any address or host
// name that the cut tore.
inline constexpr size_t kMaxScan = 4 * kMaxText;

// IPv4- and IPv6-like runs become "[ip]", host-name-like runs "[host]" unless they look like a
// code location (a source file name or a package path of a stack frame); the result is cut to
// kMaxText bytes. Linear in the length of text.
std::string Scrub(std::string_view text);

// The part before the first "@", cut to kMaxLabel bytes, then scrubbed.
std::string cleanLabel(std::string_view text);

}  // namespace halvik::telemetry
