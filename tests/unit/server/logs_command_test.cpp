// The operator's "logs" command over a log store: records opened with the log private key
// and printed with their install, the install filter, the key from standard input, and keys
// or options that cannot open anything.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64url.h"
#include "base/json.h"
#include "server/operator_tool.h"
#include "telemetry/segment_file.h"

namespace halvik::server {
namespace {

namespace fs = std::filesystem;

// Each test starts with a fresh key pair and an empty logs folder, writes sealed records with
// store(), then runs the command through logs() and checks the parsed output lines and the
// returned error. The process id in the folder name keeps test processes that run at the same time
// apart.
struct LogsCommand : ::testing::Test {
  LogsCommand() {
    // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on
    // failure, so later tests in the same process pass too.
    EXPECT_GE(sodium_init(), 0);
    crypto_box_keypair(pub.data(), priv.data());
    cfg.logs = (fs::path(::testing::TempDir()) / ("halvik_logs_cmd_" + std::to_string(::getpid()))).string();
    // Entries left under the same path would be appended to and change the record counts.
    fs::remove_all(cfg.logs);
    fs::create_directories(cfg.logs);
  }
  ~LogsCommand() override { fs::remove_all(cfg.logs); }

  // Stores records for install as the log store does, sealed to pub.
  void store(const std::string& install, const std::vector<std::string>& records,
             const std::array<uint8_t, 32>& to) const {
    // Seals to the key passed in, so a test can also write entries that priv cannot open.
    std::vector<uint8_t> bytes;
    for (const auto& r : records) {
      // A sealed box is longer than its message by crypto_box_SEALBYTES, which hold the one-time
      // public key and the authentication tag.
      std::vector<uint8_t> sealed(r.size() + crypto_box_SEALBYTES);
      crypto_box_seal(sealed.data(), reinterpret_cast<const uint8_t*>(r.data()), r.size(), to.data());
      telemetry::appendEntry(bytes, sealed);
    }
    // Append mode lets several calls for one install build up a single file. The temporary stream
    // closes at the end of this statement, so the data is on disk before the command reads it.
    std::ofstream(fs::path(cfg.logs) / (install + ".seg"), std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string privText() const { return base::EncodeBase64URL(priv); }

  struct run {
    base::Error err;
    std::vector<base::JSON> lines;
  };
  run logs(std::vector<std::string> args, const std::string& stdinText = "") const {
    std::istringstream in(stdinText);
    std::ostringstream out;
    run r;
    r.err = logsCommand(args, cfg, in, out);
    std::istringstream lines(out.str());
    // Expects one JSON object per output line; lines printed before an error are kept as well, so
    // a test can check both.
    for (std::string l; std::getline(lines, l);) r.lines.push_back(base::JSON::parse(l));
    return r;
  }

  std::array<uint8_t, 32> pub{}, priv{};
  ServerConfig cfg;
};

TEST_F(LogsCommand, PrintsEveryRecordWithItsInstall) {
  store("00000000000000aa", {R"({"k":"start","t":1})", R"({"k":"stats","t":2,"sent":5})"}, pub);
  store("00000000000000bb", {R"({"k":"crash","t":3})"}, pub);
  // Lies in the same folder without the .seg ending; it must add neither a line nor an error.
  std::ofstream(fs::path(cfg.logs) / "notes.txt") << "not a store file";

  auto r = logs({"--key", privText()});
  ASSERT_FALSE(r.err) << r.err.text();
  // Two records from the first install and one from the second. The checks below also fix the
  // order: installs by name, records as stored.
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], base::JSON::parse(R"({"install":"00000000000000aa","k":"start","t":1})"));
  EXPECT_EQ(r.lines[1]["sent"], 5);
  EXPECT_EQ(r.lines[2]["install"], "00000000000000bb");

  // One install only, with the key read from standard input.
  r = logs({"--key", "-", "--install", "00000000000000bb"}, privText() + "\n");
  // The key text was passed with a line feed at its end, as a shell pipe would send it, and must
  // still decode.
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0]["k"], "crash");
}

TEST_F(LogsCommand, RecordsSealedToAnotherKeyAreCountedAndFail) {
  std::array<uint8_t, 32> otherPub{}, otherPriv{};
  crypto_box_keypair(otherPub.data(), otherPriv.data());
  store("00000000000000aa", {R"({"k":"one"})"}, pub);
  // Goes into the same file as the record above, so one file now mixes entries for two keys.
  store("00000000000000aa", {R"({"k":"two"})", R"({"k":"three"})"}, otherPub);
  store("00000000000000aa", {"not json"}, pub);
  auto r = logs({"--key", privText()});
  // An entry that fails does not stop the run: the readable record is still printed, and the error
  // comes back as well.
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0]["k"], "one");
  // Two entries sealed to the other key plus one that opens but is not JSON make 3.
  EXPECT_EQ(r.err.text(), "logs: 3 records could not be opened with this key");
}

TEST_F(LogsCommand, RefusesBadOptions) {
  // The right key could open this record, so empty output below comes from the refusal and not
  // from an empty store.
  store("00000000000000aa", {R"({"k":"one"})"}, pub);
  struct tc {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // In the short key row, four base64url characters carry 4 x 6 = 24 bits, hence the 3 bytes in
  // the message.
  const std::vector<tc> cases{
      {"no key", {}, "logs: --key is required"},
      {"unknown option", {"--key", privText(), "--all", "yes"}, "unknown option \"--all\""},
      {"option without value", {"--key"}, "option --key needs a value"},
      {"short key", {"--key", "AAAA"}, "logs: --key: key must be 32 bytes, got 3"},
      {"empty standard input", {"--key", "-"}, "logs: no key on standard input"},
      {"install as a path", {"--key", privText(), "--install", "../../etc/passwd"},
       "logs: --install \"../../etc/passwd\": want 16 lower-case hexadecimal digits"},
      {"unknown install", {"--key", privText(), "--install", "1111111111111111"},
       "logs: no uploads from install 1111111111111111"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard input is empty here, which is what the row with "--key -" relies on.
    auto r = logs(c.args);
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_TRUE(r.lines.empty());
  }
  // logs() passes the fixture's config, so the case without a logs folder has to call the command
  // directly.
  ServerConfig none;
  std::istringstream in;
  std::ostringstream out;
  EXPECT_EQ(logsCommand({"--key", privText()}, none, in, out).text(), "logs: the config names no \"logs\" folder");
}

}  // namespace
}  // namespace halvik::server
