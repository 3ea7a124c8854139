// A segment file's bytes read as entries: every record lies within the file, in order, fits
// one upload frame, and the records with their headers never add up to more than the file.
#include <cstdint>
#include <cstdlib>

#include "telemetry/segment_file.h"
#include "tun/flow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const auto records = halvik::telemetry::segmentRecords(file);
  const uint8_t* at = data;
  size_t total = 0;
  for (const auto& r : records) {
    if (r.data() < at + halvik::telemetry::kEntryHeader || r.data() + r.size() > data + size) std::abort();
    if (r.size() > halvik::tun::kMaxDatagram) std::abort();
    at = r.data() + r.size();
    total += halvik::telemetry::kEntryHeader + r.size();
  }
  if (total > size) std::abort();
  // Writing the records back gives a file that reads as the same records.
  std::vector<uint8_t> again;
  for (const auto& r : records) halvik::telemetry::appendEntry(again, r);
  const auto back = halvik::telemetry::segmentRecords(again);
  if (back.size() != records.size()) std::abort();
  for (size_t i = 0; i < back.size(); ++i)
    if (!std::equal(back[i].begin(), back[i].end(), records[i].begin(), records[i].end())) std::abort();
  return 0;
}
