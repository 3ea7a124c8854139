// The log upload service over an in-memory stream: stored records, the "ok N" answer, and
// uploads that are refused without storing anything.
#include "server/log_ingest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace halvik::server {
namespace {

// A stream that reads from given bytes (then end of stream) and records what is written.
struct memStream : tun::Stream {
  explicit memStream(std::vector<uint8_t> in) : in(std::move(in)) {}
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override {
    halfClosed = true;
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at == in.size()) return base::ErrEOF;
    size_t n = std::min(buf.size(), in.size() - at);
    std::copy_n(in.begin() + static_cast<ptrdiff_t>(at), n, buf.begin());
    at += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t> b) override {
    out.append(b.begin(), b.end());
    return {};
  }
  std::vector<uint8_t> in;
  size_t at = 0;
  std::string out;
  bool halfClosed = false;
};

std::vector<uint8_t> upload(const std::string& header, const std::vector<std::string>& records) {
  std::vector<uint8_t> b(header.begin(), header.end());
  for (const auto& r : records) {
    b.push_back(static_cast<uint8_t>(r.size() >> 8));
    b.push_back(static_cast<uint8_t>(r.size()));
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct logFixture : ::testing::Test {
  logFixture() : dir(::testing::TempDir() + "/halvik_logs_" + std::to_string(::getpid())) {
    std::filesystem::remove_all(dir);
  }
  ~logFixture() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(logFixture, StoresRecordsAndConfirmsTheirCount) {
  logStore logs(dir);
  const std::string header = "{\"id\":\"0123456789abcdef\",\"v\":1}\n";
  memStream st(upload(header, {"sealed-one", std::string(300, 'x'), ""}));
  auto n = logs.serve(st);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(st.out, "ok 3\n");
  EXPECT_TRUE(st.halfClosed);
  const std::string file = dir + "/0123456789abcdef.seg";
  std::string want = std::string("\0\0\0\x0a", 4) + "sealed-one" + std::string("\0\0\x01\x2c", 4) +
                     std::string(300, 'x') + std::string(4, '\0');
  EXPECT_EQ(readFile(file), want);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second upload of the same install appends.
  memStream again(upload(header, {"two"}));
  ASSERT_TRUE(logs.serve(again).ok());
  EXPECT_EQ(again.out, "ok 1\n");
  EXPECT_EQ(readFile(file), want + std::string("\0\0\0\x03", 4) + "two");
}

TEST_F(logFixture, EmptyUploadIsConfirmedWithZero) {
  logStore logs(dir);
  memStream st(upload("{\"id\":\"ffffffffffffffff\",\"v\":1}\n", {}));
  ASSERT_TRUE(logs.serve(st).ok());
  EXPECT_EQ(st.out, "ok 0\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/ffffffffffffffff.seg"));
}

TEST_F(logFixture, MalformedUploadsStoreNothing) {
  struct bad {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* err;
  };
  auto raw = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::vector<uint8_t> torn = upload("{\"id\":\"0123456789abcdef\",\"v\":1}\n", {"whole"});
  torn.insert(torn.end(), {0x00, 0x09, 'h', 'a'});
  const std::vector<bad> cases{
      {"no newline", raw("{\"id\":\"0123456789abcdef\",\"v\":1}"), "log upload: EOF"},
      {"long line", raw(std::string(300, '{')), "log upload: header line too long"},
      {"not JSON", raw("hello\n"), "log upload: bad header"},
      {"version 2", raw("{\"id\":\"0123456789abcdef\",\"v\":2}\n"), "log upload: bad header"},
      {"id with a path", raw("{\"id\":\"../../etc/passwd\",\"v\":1}\n"), "log upload: bad header"},
      {"upper-case id", raw("{\"id\":\"0123456789ABCDEF\",\"v\":1}\n"), "log upload: bad header"},
      {"short id", raw("{\"id\":\"0123\",\"v\":1}\n"), "log upload: bad header"},
      {"id not text", raw("{\"id\":12,\"v\":1}\n"), "log upload: bad header"},
      {"torn frame", torn, "log upload: unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    [&] {
      logStore logs(dir);
      memStream st(tc.bytes);
      auto n = logs.serve(st);
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().text(), tc.err);
      EXPECT_EQ(st.out, "");
      EXPECT_FALSE(std::filesystem::exists(dir) && !std::filesystem::is_empty(dir));
    }();
  }
}

}  // namespace
}  // namespace halvik::server
