// Frame payloads: no crash or out-of-bounds read; errors wrap the sentinel; whatever parses
// encodes and parses back to equal frames.
#include <cstdlib>
#include <span>
#include <vector>

#include "wire/frame.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that reading past it is caught.
  std::vector<uint8_t> payload(data, data + size);
  std::vector<wire::Frame> frames;
  base::Error err = wire::Parse(payload, frames);
  if (err && !base::Is(err, wire::errMalformedFrame)) std::abort();
  for (const auto& f : frames) (void)f.String();

  std::vector<uint8_t> again;
  for (const auto& f : frames) wire::Append(again, f);
  std::vector<wire::Frame> reparsed;
  if (wire::Parse(again, reparsed) || reparsed != frames) std::abort();
  return 0;
}
