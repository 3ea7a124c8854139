// The segment file format: entries of a 4-byte big-endian length n followed by n bytes of one
// sealed record. The log store of the server keeps its uploads in the same format.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvik::telemetry {

inline constexpr size_t kEntryHeader = 4;

// The records of a file's bytes, front to back. An entry cut short at the end (the writer
// died mid-write) ends the list; records too long for one upload frame are skipped.
std::vector<std::span<const uint8_t>> segmentRecords(std::span<const uint8_t> file);

// The 4-byte big-endian length that starts an entry of size bytes.
std::array<uint8_t, kEntryHeader> entryHeader(size_t size);

// Appends one entry for record to out.
void appendEntry(std::vector<uint8_t>& out, std::span<const uint8_t> record);

// The segment name for a creation time in nanoseconds since 1970: "%020d.seg".
std::string segmentName(int64_t unixNanos);

}  // namespace halvik::telemetry
