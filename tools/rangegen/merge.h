// Merging registry address lists into the fewest non-overlapping CIDR prefixes.
#pragma once

#include <string>
#include <vector>

#include "base/netip.h"
#include "base/result.h"

namespace halvik::rangegen {

// Parses one list line: a CIDR prefix (host bits must be clear) or an inclusive "first-last"
// range of one family. Returns the prefixes covering it, in order.
base::Result<std::vector<base::IPPrefix>> parseLine(const std::string& line);

// Joins overlapping and touching prefixes of one family and splits every maximal range into the
// fewest aligned blocks, largest first. The result is sorted and no two neighbours can be joined.
std::vector<base::IPPrefix> merge(std::vector<base::IPPrefix> prefixes);

// The prefix lines of a merged list (IPv4 first, then IPv6), each ended by a line feed.
base::Result<std::string> mergeLists(const std::string& v4Text, const std::string& v6Text);

}  // namespace halvik::rangegen
