// The upload exchange: the oldest segments as one batch of records, sent after a header line
// in the datagram framing, confirmed by the server's "ok N" before the files are deleted.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/json.h"
#include "base/timer.h"
#include "telemetry/collector.h"
#include "telemetry/segment_file.h"
#include "telemetry/upload_reply.h"
#include "tun/flow.h"

namespace halvik::telemetry {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxBatchBytes = 1024 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;

// Collects small writes into one buffer; a write that does not fit flushes it first, and one
// larger than the buffer goes straight through.
class bufferedWriter final : public tun::Stream {
 public:
  explicit bufferedWriter(tun::Stream& out) : out_(out) { buf_.reserve(kWriteBuffer); }
  base::Error Write(std::span<const uint8_t> bytes) override {
    if (buf_.size() + bytes.size() > kWriteBuffer)
      if (base::Error err = Flush()) return err;
    if (bytes.size() >= kWriteBuffer) return out_.Write(bytes);
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  base::Error Flush() {
    if (buf_.empty()) return {};
    base::Error err = out_.Write(buf_);
    buf_.clear();
    return err;
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return out_.Read(buf); }
  base::Error CloseWrite() override { return out_.CloseWrite(); }
  base::Error Close() override { return out_.Close(); }

 private:
  tun::Stream& out_;
  std::vector<uint8_t> buf_;
};

// Closes the upload's stream on every way out, and also when the time-out passes first, which
// makes a stalled read or write fail.
class streamGuard {
 public:
  streamGuard(tun::StreamPtr st, base::Duration timeout)
      : st_(std::move(st)), timer_(base::Timer::After(timeout, [st = st_] { st->Close(); })) {}
  ~streamGuard() {
    timer_.Stop();
    st_->Close();
  }
  tun::Stream& stream() { return *st_; }

 private:
  tun::StreamPtr st_;
  base::Timer timer_;
};

std::string requestLine(const std::string& id) {
  std::string line = "{\"id\":";
  base::AppendJSONString(line, id);
  line += ",\"v\":1}\n";
  return line;
}

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

struct Collector::batch {
  std::vector<std::string> files;
  std::vector<std::vector<uint8_t>> contents;    // the files' bytes, which records point into
  std::vector<std::span<const uint8_t>> records;
};

Collector::batch Collector::readBatch(const std::vector<std::string>& names) const {
  batch b;
  b.contents.reserve(names.size());
  size_t size = 0;
  for (const auto& name : names) {
    auto bytes = readFile(logsDir() + "/" + name);
    if (!bytes) continue;  // kept for a later upload
    b.contents.push_back(std::move(*bytes));
    const auto records = segmentRecords(b.contents.back());
    b.records.insert(b.records.end(), records.begin(), records.end());
    b.files.push_back(name);
    size += b.contents.back().size();
    if (size > kMaxBatchBytes) break;
  }
  return b;
}

void Collector::removeFiles(const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    std::error_code ec;
    fs::remove(logsDir() + "/" + name, ec);
  }
}

base::Result<uint64_t> Collector::Upload(const StreamOpener& open, base::Duration timeout) {
  std::lock_guard uploading(uploadMu_);
  std::vector<std::string> names;
  std::string id;
  uint64_t wipes;
  {
    std::lock_guard lk(mu_);
    if (!enabled_) return uint64_t{0};
    closeSegment();
    names = segments();
    id = installID(false);
    wipes = wipes_;
  }
  if (names.empty()) return uint64_t{0};

  const batch b = readBatch(names);
  if (b.records.empty()) {
    removeFiles(b.files);
    return uint64_t{0};
  }

  // Records read just before the user switched logging off are not sent after it.
  {
    std::lock_guard lk(mu_);
    if (!enabled_ || wipes_ != wipes) return uint64_t{0};
  }
  auto opened = open();
  if (!opened) return opened.error();
  streamGuard guard(std::move(*opened), timeout);
  tun::Stream& st = guard.stream();

  bufferedWriter w(st);
  const std::string line = requestLine(id);
  if (base::Error err = w.Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())))
    return err;
  for (const auto& record : b.records)
    if (base::Error err = tun::WriteFrame(w, record)) return err;
  if (base::Error err = w.Flush()) return err;
  st.CloseWrite();

  auto reply = readReplyLine(st);
  if (!reply) return reply.error();
  auto stored = checkReply(*reply, b.records.size());
  if (!stored) return stored.error();
  removeFiles(b.files);
  return *stored;
}

}  // namespace halvik::telemetry
