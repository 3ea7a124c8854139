// The collector's segment files: appending records, rolling over by size, listing and
// trimming the folder. Every function here runs with the collector's mutex held.
#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "telemetry/collector.h"
#include "telemetry/owner_files.h"
#include "telemetry/segment_file.h"
#include "telemetry/wall_clock.h"

namespace halvik::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSegmentRollover = 256 * 1024;
constexpr uintmax_t kFolderLimit = 5 * 1024 * 1024;
// Names already taken (a wall clock that stepped back) move on by a nanosecond this often.
constexpr int kNameAttempts = 16;

}  // namespace

void Collector::closeSegment() {
  if (seg_ >= 0) CloseFile(seg_);
  seg_ = -1;
  segName_.clear();
}

// A new segment never reuses an existing file, so an upload's batch never holds the segment
// that events are appended to.
void Collector::append(std::span<const uint8_t> sealed) {
  if (seg_ < 0 || segSize_ >= kSegmentRollover) {
    closeSegment();
    const int64_t now = unixNanos();
    for (int i = 0; i < kNameAttempts && seg_ < 0; ++i) {
      const std::string name = segmentName(now + i);
      seg_ = CreateAppendFile(logsDir() + "/" + name);
      if (seg_ >= 0) segName_ = name;
      else if (errno != EEXIST) break;
    }
    if (seg_ < 0) return;
    segSize_ = 0;
    trim();
  }
  const std::array<uint8_t, kEntryHeader> header = entryHeader(sealed.size());
  const long want = static_cast<long>(header.size() + sealed.size());
  const long w = AppendRecord(seg_, header, sealed);
  segSize_ += want;
  // After a short write the torn entry must stay the file's last one, where readers expect it.
  if (w != want) closeSegment();
}

std::vector<std::string> Collector::segments() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(logsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".seg")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Deletes the oldest segments while the folder holds more than its limit; the newest by
// name and the open segment stay, whatever their names.
void Collector::trim() {
  const std::vector<std::string> names = segments();
  std::vector<uintmax_t> sizes;
  uintmax_t total = 0;
  for (const auto& name : names) {
    std::error_code ec;
    uintmax_t size = fs::file_size(logsDir() + "/" + name, ec);
    if (ec) size = 0;
    sizes.push_back(size);
    total += size;
  }
  for (size_t i = 0; i + 1 < names.size() && total > kFolderLimit; ++i) {
    if (names[i] == segName_) continue;
    std::error_code ec;
    fs::remove(logsDir() + "/" + names[i], ec);
    total -= sizes[i];
  }
}

}  // namespace halvik::telemetry
