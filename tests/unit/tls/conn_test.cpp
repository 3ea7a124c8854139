// What a connection does with the records that follow the handshake: application data,
// KeyUpdate, tickets, alerts and faults, each after the recorded RFC 8448 handshake.
#include <gtest/gtest.h>

#include "unit/tls/trace_client.h"
#include "transport/tls/alert.h"

namespace halvik::tls {
namespace {

using namespace testing;

// Reads until an error; returns the data read and the error.
std::pair<std::string, base::Error> ReadAll(Conn& c) {
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return {got, n.error()};
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(ConnAfterHandshake, KeyUpdateFromTheServer) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  ServerWriter s(t);
  s.data("before ").record(0x16, {24, 0, 0, 1, 1}).rekey().data("after").record(0x15, {1, 0});
  TraceRun run = RunTrace(t, {}, {}, &s.out);
  ASSERT_FALSE(run.err) << run.err.text();
  auto none = run.conn->Read(std::span<uint8_t>());  // an empty buffer returns at once
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  auto [got, err] = ReadAll(*run.conn);
  EXPECT_EQ(got, "before after");
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.text();
  // The client answered with its own KeyUpdate and writes under the new key.
  ASSERT_FALSE(run.conn->Write(Bytes{'o', 'k'}));
  auto recs = ClientRecords(t, run.stream->written);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].first, 0x16);
  EXPECT_EQ(ToHex(recs[0].second), "1800000100");
  EXPECT_EQ(recs[1].first, 0x17);
  EXPECT_EQ(ToHex(recs[1].second), "6f6b");
}

TEST(ConnAfterHandshake, OwnKeyUpdate) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  ServerWriter s(t);
  s.data("x");
  TraceRun run = RunTrace(t, {}, {}, &s.out);
  ASSERT_FALSE(run.err) << run.err.text();
  ASSERT_FALSE(run.conn->UpdateKeys());
  ASSERT_FALSE(run.conn->Write(Bytes{'h', 'i'}));
  auto recs = ClientRecords(t, run.stream->written);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(ToHex(recs[0].second), "1800000101");
  EXPECT_EQ(ToHex(recs[1].second), "6869");
}

TEST(ConnAfterHandshake, RecordsThatEndTheConnection) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  struct Case {
    const char* name;
    std::function<void(ServerWriter&)> write;
    std::string data;  // read before the failure
    int sentAlert;     // -1: none
    std::string text;
  } cases[] = {
      {"fatal alert", [](ServerWriter& s) { s.data("a").record(0x15, {2, 40}); }, "a", -1, "handshake_failure"},
      {"user_canceled then close",
       [](ServerWriter& s) { s.record(0x15, {1, 90}).data("b").record(0x15, {1, 0}); }, "b", -1, "EOF"},
      {"ticket in two records, then data",
       [&](ServerWriter& s) {
         Bytes nst = Hex(t["records"]["server_new_session_ticket"]["inner_plaintext_content"]);
         s.record(0x16, Bytes(nst.begin(), nst.begin() + 10)).record(0x16, Bytes(nst.begin() + 10, nst.end()));
         s.data("c").record(0x15, {1, 0});
       },
       "c", -1, "EOF"},
      {"empty data records are skipped", [](ServerWriter& s) { s.record(0x17, {}).data("d").record(0x15, {1, 0}); },
       "d", -1, "EOF"},
      {"plain record", [](ServerWriter& s) { s.raw({0x16, 3, 3, 0, 1, 0}); }, "", 10, "unprotected record"},
      {"forged record", [](ServerWriter& s) { s.raw({0x17, 3, 3, 0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}); },
       "", 20, "authentication"},
      {"certificate request", [](ServerWriter& s) { s.record(0x16, {13, 0, 0, 3, 0, 0, 0}); }, "", 10, "unexpected handshake"},
      {"bad key update", [](ServerWriter& s) { s.record(0x16, {24, 0, 0, 1, 2}); }, "", 47, "KeyUpdate"},
      {"short key update", [](ServerWriter& s) { s.record(0x16, {24, 0, 0, 0}); }, "", 50, "KeyUpdate"},
      {"malformed ticket", [](ServerWriter& s) { s.record(0x16, {4, 0, 0, 2, 0, 0}); }, "", 50, "NewSessionTicket"},
      {"data inside a handshake message", [](ServerWriter& s) { s.record(0x16, {4, 0, 0, 9, 0}).data("e"); }, "", 10, "inside"},
      {"malformed alert", [](ServerWriter& s) { s.record(0x15, {2}); }, "", 50, "alert"},
      {"unknown inner type", [](ServerWriter& s) { s.record(0x14, {1}); }, "", 10, "record type"},
      {"cut inside a record", [](ServerWriter& s) { s.raw({0x17, 3, 3, 0, 40, 1, 2}); }, "", -1, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      ServerWriter s(t);
      c.write(s);
      TraceRun run = RunTrace(t, {}, {}, &s.out);
      ASSERT_FALSE(run.err) << run.err.text();
      run.stream->written.clear();
      auto [got, err] = ReadAll(*run.conn);
      EXPECT_EQ(got, c.data);
      EXPECT_NE(err.text().find(c.text), std::string::npos) << err.text();
      if (c.sentAlert >= 0) {
        // One protected alert record, under the client's first application key.
        Bytes w = run.stream->written;
        ASSERT_GE(w.size(), 5u);
        RecordCipher rc;
        rc.SetSecret(Suite(), Hex(t["traffic_keys"]["client_application_0"]["secret"]));
        uint8_t type = 0;
        ByteView content;
        ASSERT_FALSE(rc.Open(ByteView(w).first(5), std::span<uint8_t>(w).subspan(5), type, content));
        EXPECT_EQ(type, 0x15);
        ASSERT_EQ(content.size(), 2u);
        EXPECT_EQ(content[0], 2);
        EXPECT_EQ(content[1], c.sentAlert);
      } else if (c.text != "EOF") {
        EXPECT_TRUE(run.stream->written.empty());
      }
      // A failed connection stays failed in both directions (a clean close leaves writing open).
      EXPECT_FALSE(run.conn->Read(std::span<uint8_t>()).ok());
      if (c.text != "EOF") EXPECT_TRUE(run.conn->Write(Bytes{1}));
    }();
  }
}

TEST(ConnAfterHandshake, LargeWritesSplitIntoFullRecords) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  ServerWriter s(t);
  s.data("x");
  TraceRun run = RunTrace(t, {}, {}, &s.out);
  ASSERT_FALSE(run.err);
  Bytes big(40000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_FALSE(run.conn->Write(big));
  auto recs = ClientRecords(t, run.stream->written);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].second.size(), 16384u);
  EXPECT_EQ(recs[1].second.size(), 16384u);
  Bytes joined;
  for (auto& r : recs) joined.insert(joined.end(), r.second.begin(), r.second.end());
  EXPECT_EQ(joined, big);
}

TEST(ConnBeforeHandshake, DataCallsFail) {
  auto c = std::make_unique<Conn>(std::make_unique<MemoryStream>(Bytes{}), Config{});
  uint8_t b[4];
  EXPECT_FALSE(c->Read(b).ok());
  EXPECT_TRUE(c->Write(b));
  EXPECT_TRUE(c->UpdateKeys());
}

}  // namespace
}  // namespace halvik::tls
