// An in-memory peer of the upload exchange: a stream that takes the request, parses it as
// the server would once the client half-closes, and answers with a reply of the test's choice.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "tun/flow.h"
#include "tun/stream.h"

namespace halvik::telemetry::testing {

// What one upload carried.
struct receivedUpload {
  std::string line;  // the request line, without its newline
  std::vector<std::vector<uint8_t>> records;
  size_t bytes = 0;  // everything written
  size_t writes = 0;
};

// Reads back what the client wrote.
class bytesReader final : public tun::Stream {
 public:
  explicit bytesReader(std::span<const uint8_t> b) : b_(b) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == b_.size()) return base::ErrEOF;
    const size_t n = std::min(buf.size(), b_.size() - at_);
    std::copy_n(b_.begin() + static_cast<ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return base::New("read only"); }
  base::Error CloseWrite() override { return {}; }
  base::Error Close() override { return {}; }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

class fakeLogServer final : public tun::Stream {
 public:
  // reply: the server's answer to what it received, after which it ends its side; nullopt
  // answers nothing (reads wait until the stream is closed).
  using replyFn = std::function<std::optional<std::string>(const receivedUpload&)>;
  explicit fakeLogServer(replyFn reply) : reply_(std::move(reply)) {}

  base::Error Write(std::span<const uint8_t> b) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::ErrClosed;
    if (failWrites) return base::New("write refused");
    written_.insert(written_.end(), b.begin(), b.end());
    got.writes++;
    return {};
  }
  base::Error CloseWrite() override {
    std::lock_guard lk(mu_);
    parse();
    answer_ = reply_(got);
    halfClosed = true;
    cv_.notify_all();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || answer_; });
    if (closed_) return base::ErrClosed;
    if (at_ == answer_->size()) return base::ErrEOF;  // the server ends its side after answering
    const size_t n = std::min(buf.size(), answer_->size() - at_);
    std::copy_n(answer_->begin() + static_cast<ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    closes++;
    cv_.notify_all();
    return {};
  }

  receivedUpload got;
  bool failWrites = false;
  bool halfClosed = false;
  int closes = 0;

 private:
  void parse() {
    got.bytes = written_.size();
    const auto nl = std::find(written_.begin(), written_.end(), '\n');
    got.line.assign(written_.begin(), nl);
    if (nl == written_.end()) return;
    bytesReader r{std::span<const uint8_t>(written_).subspan(static_cast<size_t>(nl - written_.begin()) + 1)};
    std::vector<uint8_t> buf(tun::kMaxDatagram);
    for (;;) {
      auto rec = tun::ReadFrame(r, buf);
      if (!rec) break;
      got.records.emplace_back(rec->begin(), rec->end());
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  replyFn reply_;
  std::vector<uint8_t> written_;
  std::optional<std::string> answer_;
  size_t at_ = 0;
  bool closed_ = false;
};

// Answers "ok N" for the records it received.
inline std::optional<std::string> confirmAll(const receivedUpload& u) {
  return "ok " + std::to_string(u.records.size()) + "\n";
}

}  // namespace halvik::telemetry::testing
