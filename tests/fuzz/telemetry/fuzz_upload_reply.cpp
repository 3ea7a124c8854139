// The server's reply to an upload, read from a stream in pieces: no more than 64 bytes are
// read, a line is accepted only with its newline, and only "ok N" naming the records sent is
// a success.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tun_input_stream.h"
#include "telemetry/upload_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t sent = data[1];
  // The first byte sets the read size.
  halvik::fuzz::TunInputStream s(data + 2, size - 2, size_t{data[0]} + 1);
  auto line = halvik::telemetry::readReplyLine(s);
  if (s.consumed() > halvik::telemetry::kMaxReplyLine) std::abort();
  if (!line) return 0;
  if (line->empty() || line->back() != '\n' || line->size() > halvik::telemetry::kMaxReplyLine ||
      line->find('\n') != line->size() - 1)
    std::abort();
  auto n = halvik::telemetry::checkReply(*line, sent);
  if (n && (*n != sent || line->find("ok ") == std::string::npos)) std::abort();
  return 0;
}
