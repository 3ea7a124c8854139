#include "server/log_ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "tun/flow.h"

namespace halvik::server {

using base::Error;

bool isInstallID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Result<std::string> parseUploadHeader(std::string_view line) {
  const Error bad = base::New("log upload: bad header");
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("id") || !j["id"].is_string() ||
      !j.contains("v") || !j["v"].is_number_integer() || j["v"].get<int64_t>() != 1)
    return bad;
  std::string id = j["id"].get<std::string>();
  if (!isInstallID(id)) return bad;
  return id;
}

namespace {

// Reads the first line byte by byte so that nothing of the records behind it is consumed.
base::Result<std::string> readLine(tun::Stream& st) {
  std::string line;
  uint8_t c = 0;
  while (line.size() < kMaxUploadLine) {
    auto n = st.Read(std::span(&c, 1));
    if (!n) return base::Errorf("log upload: {}", n.error());
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  return base::New("log upload: header line too long");
}

}  // namespace

base::Result<uint64_t> logStore::serve(tun::Stream& st) {
  auto line = readLine(st);
  if (!line) return line.error();
  auto id = parseUploadHeader(*line);
  if (!id) return id.error();

  std::vector<uint8_t> frame(tun::kMaxDatagram);
  std::vector<uint8_t> batch;
  uint64_t records = 0;
  for (;;) {
    auto rec = tun::ReadFrame(st, frame);
    if (!rec) {
      if (base::Is(rec.error(), base::ErrEOF)) break;
      return base::Errorf("log upload: {}", rec.error());
    }
    if (batch.size() + 4 + rec->size() > kMaxUploadBytes) return base::New("log upload: too large");
    const uint32_t n = static_cast<uint32_t>(rec->size());
    for (int shift = 24; shift >= 0; shift -= 8) batch.push_back(static_cast<uint8_t>(n >> shift));
    batch.insert(batch.end(), rec->begin(), rec->end());
    ++records;
  }
  if (!batch.empty()) {
    std::lock_guard lk(mu_);
    ::mkdir(dir_.c_str(), 0700);
    const std::string path = dir_ + "/" + *id + ".seg";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return base::Errno(errno, "log upload: open");
    size_t off = 0;
    while (off < batch.size()) {
      ssize_t w = ::write(fd, batch.data() + off, batch.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        Error err = base::Errno(errno, "log upload: write");
        ::close(fd);
        return err;
      }
      off += static_cast<size_t>(w);
    }
    ::close(fd);
  }
  const std::string answer = "ok " + std::to_string(records) + "\n";
  if (Error err = st.Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size())))
    return err;
  st.CloseWrite();
  return records;
}

}  // namespace halvik::server
