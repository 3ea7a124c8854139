// A byte stream for tests: reads come from a script, writes are recorded. Reading and writing
// may run in two threads; inspect `written` only when both are done.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/socket_stream.h"

namespace halvik::tls::testing {

// One mutex guards the read position, the record of writes and the closed flag, so a Close in one
// thread is seen by the next Read or Write in another.
class MemoryStream final : public base::ByteStream {
 public:
  // A small chunk makes reads come back short, which tests how a caller reassembles split records.
  // The default sets no such cap.
  explicit MemoryStream(std::vector<uint8_t> input, size_t chunk = SIZE_MAX)
      : input_(std::move(input)), chunk_(chunk) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Closed is tested before end of input, so it wins even when the script is used up.
    if (closed) return base::ErrClosed;
    if (pos_ == input_.size()) return base::ErrEOF;
    // With 7 bytes of input, a chunk of 3 and a large buffer, successive reads return 3, 3 and 1,
    // and then ErrEOF.
    size_t n = std::min({buf.size(), input_.size() - pos_, chunk_});
    std::copy_n(input_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t> buf) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed) return base::ErrClosed;
    written.insert(written.end(), buf.begin(), buf.end());
    return {};
  }
  base::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed) return base::ErrClosed;
    closed = true;
    return {};
  }
  // Reads and writes here do not wait for data, so a deadline has nothing to interrupt.
  base::Error SetDeadline(base::Time) override { return {}; }
  std::string RemoteAddr() const override { return "memory"; }

  std::vector<uint8_t> written;
  bool closed = false;

 private:
  std::mutex mu_;
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  size_t chunk_;
};

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Takes digits in pairs; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

}  // namespace halvik::tls::testing
