// The server's reply to an upload, read from a stream in pieces: no more than 64 bytes are
// read, a line is accepted only with its newline, and only "ok N" naming the records sent is
// a success.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "telemetry/upload_reply.h"

namespace {

class bytesStream final : public halvik::tun::Stream {
 public:
  bytesStream(const uint8_t* d, size_t n, size_t step) : d_(d), n_(n), step_(step) {}
  halvik::base::Error Close() override { return {}; }
  halvik::base::Error CloseWrite() override { return {}; }
  halvik::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == n_) return halvik::base::ErrEOF;
    size_t k = std::min({buf.size(), n_ - off_, step_});
    std::memcpy(buf.data(), d_ + off_, k);
    off_ += k;
    return k;
  }
  halvik::base::Error Write(std::span<const uint8_t>) override { return {}; }
  size_t consumed() const { return off_; }

 private:
  const uint8_t* d_;
  size_t n_, step_, off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t sent = data[1];
  bytesStream s(data + 2, size - 2, size_t{data[0]} + 1);  // the first byte sets the read size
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
