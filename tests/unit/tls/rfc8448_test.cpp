// The key schedule, record protection and the whole client handshake against the recorded
// RFC 8448 "simple 1-RTT" trace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/shared_dir.h"
#include "unit/tls/trace_client.h"
#include "transport/tls/alert.h"
#include "transport/tls/conn.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/record_cipher.h"

namespace halvik::tls {
namespace {

using testing::FromHex;
using testing::Hex;
using testing::MemoryStream;
using testing::RunTrace;
using testing::SentAlert;
using testing::Suite;
using testing::ToHex;
using testing::Trace;
using testing::TraceHello;
using testing::TraceRun;

// Checks the TLS client from the inside out against recorded values: first the secrets, then the
// traffic keys and Finished values, then single records, and last a whole connection. Because the
// expected bytes come from the trace, a wrong label, transcript hash, nonce or sequence number
// shows up as a mismatch. The later tests replay the server's side through RunTrace, change its
// flight or the certificate check, and look at both the returned error and the bytes the client
// wrote. Each test needs the shared trace data.
TEST(Rfc8448, KeySchedule) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  const auto& ks = t["key_schedule"];
  KeySchedule s(Suite());
  // The order follows the handshake: the shared secret and the hash through ServerHello give the
  // handshake secrets, and only then can the hash through the server Finished give the application
  // secrets.
  s.SetSharedSecret(Hex(ks["ecdhe_shared_secret"]), Hex(ks["transcript_hash_clienthello_serverhello"]));
  EXPECT_EQ(ToHex(s.handshakeSecret()), ks["handshake_secret"]["secret"]);
  EXPECT_EQ(ToHex(s.clientHandshakeSecret()), ks["client_handshake_traffic_secret"]["expanded"]);
  EXPECT_EQ(ToHex(s.serverHandshakeSecret()), ks["server_handshake_traffic_secret"]["expanded"]);
  s.SetServerFinished(Hex(ks["transcript_hash_through_server_finished"]));
  EXPECT_EQ(ToHex(s.masterSecret()), ks["master_secret"]["secret"]);
  EXPECT_EQ(ToHex(s.clientAppSecret()), ks["client_application_traffic_secret_0"]["expanded"]);
  EXPECT_EQ(ToHex(s.serverAppSecret()), ks["server_application_traffic_secret_0"]["expanded"]);

  // Every labelled expansion of the trace, from its PRK and context.
  struct Case {
    const char* step;
    const char* label;
  } cases[] = {
      {"derived_secret_for_handshake", "derived"},   {"client_handshake_traffic_secret", "c hs traffic"},
      {"server_handshake_traffic_secret", "s hs traffic"}, {"derived_secret_for_master", "derived"},
      {"exporter_master_secret", "exp master"},      {"resumption_master_secret", "res master"},
      {"resumption_psk_for_ticket_nonce_0000", "resumption"},
  };
  for (const auto& c : cases) {
    const auto& step = ks[c.step];
    Bytes expanded = Hex(step["expanded"]);
    // The output length is taken from the expected value, so the same loop serves expansions of
    // different sizes. Each step gets its own PRK and hash from the trace, so an error in one step
    // does not spread to the next.
    EXPECT_EQ(ToHex(HkdfExpandLabel(EVP_sha256(), Hex(step["prk"]), c.label, Hex(step["hash"]), expanded.size())),
              step["expanded"])
        << c.step;
  }
}

TEST(Rfc8448, TrafficKeysAndFinished) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  // The same derivation serves both directions and both phases; only the input secret differs.
  for (const char* name : {"server_handshake", "client_handshake", "server_application_0", "client_application_0"}) {
    const auto& k = t["traffic_keys"][name];
    TrafficKeys keys = DeriveTrafficKeys(Suite(), Hex(k["secret"]));
    EXPECT_EQ(ToHex(keys.key), k["key"]) << name;
    EXPECT_EQ(ToHex(keys.iv), k["iv"]) << name;
  }
  const auto& f = t["finished"];
  // Each side's Finished is keyed with its own handshake traffic secret. The server's covers the
  // transcript through CertificateVerify, while the client's also includes the server Finished.
  EXPECT_EQ(ToHex(FinishedVerifyData(Suite(), Hex(t["traffic_keys"]["server_handshake"]["secret"]),
                                     Hex(f["transcript_hash_through_certificate_verify"]))),
            f["server_verify_data"]);
  EXPECT_EQ(ToHex(FinishedVerifyData(Suite(), Hex(t["traffic_keys"]["client_handshake"]["secret"]),
                                     Hex(f["transcript_hash_through_server_finished"]))),
            f["client_verify_data"]);
}

// Each key's records, sealed and opened in sequence order, reproduce the trace byte for byte.
TEST(Rfc8448, RecordProtection) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  std::map<std::string, std::vector<nlohmann::json>> byKey;
  // The records come out in the order of their JSON names, not in the order they were sent, hence
  // the sort below.
  for (const auto& [name, rec] : t["records"].items()) byKey[rec["protected_with"]].push_back(rec);
  const std::map<std::string, std::string> secretOf = {
      {"server_handshake_traffic", "server_handshake"},
      {"client_handshake_traffic", "client_handshake"},
      {"server_application_traffic_0", "server_application_0"},
      {"client_application_traffic_0", "client_application_0"},
  };
  // Without this count a key missing from the trace would simply go untested.
  ASSERT_EQ(byKey.size(), 4u);
  for (auto& [key, recs] : byKey) {
    std::sort(recs.begin(), recs.end(),
              [](const auto& a, const auto& b) { return a["sequence_number"] < b["sequence_number"]; });
    Bytes secret = Hex(t["traffic_keys"][secretOf.at(key)]["secret"]);
    // Sealing and opening each advance a sequence number, so the two directions need separate
    // ciphers even though they share one secret.
    RecordCipher sealer, opener;
    sealer.SetSecret(Suite(), secret);
    opener.SetSecret(Suite(), secret);
    for (const auto& rec : recs) {
      // The sequence number goes into the nonce. A gap in the recorded numbers would make the
      // sealed bytes differ, and this check reports that as the cause.
      ASSERT_EQ(sealer.sequence(), rec["sequence_number"].get<uint64_t>()) << key;
      Bytes content = Hex(rec["inner_plaintext_content"]);
      // The type is written in hexadecimal: "17" becomes 23, application data.
      uint8_t innerType = static_cast<uint8_t>(std::stoi(rec["inner_content_type"].get<std::string>(), nullptr, 16));
      Bytes out;
      sealer.Seal(innerType, content, out);
      EXPECT_EQ(ToHex(out), rec["record"]) << rec["description"];

      Bytes wire = Hex(rec["record"]);
      uint8_t type = 0;
      ByteView opened;
      // The first 5 bytes are the record header, which is authenticated but not encrypted; the
      // rest is ciphertext and tag.
      ASSERT_FALSE(opener.Open(ByteView(wire).first(5), std::span<uint8_t>(wire).subspan(5), type, opened))
          << rec["description"];
      EXPECT_EQ(type, innerType);
      EXPECT_EQ(ToHex(opened), rec["inner_plaintext_content"]);
    }
  }
  // A changed tag or header fails authentication.
  Bytes secret = Hex(t["traffic_keys"]["client_application_0"]["secret"]);
  // Byte 3 is the high byte of the header's length field, byte 10 lies in the ciphertext, and byte
  // 71 is the last tag byte of a record of 5 + 50 + 1 + 16 = 72 bytes.
  for (size_t at : {size_t(3), size_t(10), size_t(71)}) {
    // A fresh opener starts at sequence 0, the number this record was sealed with, so the flipped
    // bit is the only reason to fail.
    RecordCipher opener;
    opener.SetSecret(Suite(), secret);
    Bytes wire = Hex(t["records"]["client_application_data"]["record"]);
    wire[at] ^= 0x01;
    uint8_t type = 0;
    ByteView opened;
    auto err = opener.Open(ByteView(wire).first(5), std::span<uint8_t>(wire).subspan(5), type, opened);
    auto* alert = base::As<LocalAlertError>(err);
    ASSERT_NE(alert, nullptr) << at;
    EXPECT_EQ(alert->alert(), Alert::BadRecordMac);
  }
}

TEST(Rfc8448, ClientHandshakeReproducesTheTrace) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  TraceRun run = RunTrace(t);
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(run.conn->state().suite, kAes128GcmSha256);
  EXPECT_EQ(run.conn->state().group, kGroupX25519);
  // The hello as a plain record, then the client Finished (no session ID, so no CCS).
  std::string want = t["messages"]["client_hello_record"].get<std::string>() +
                     t["records"]["client_finished"]["record"].get<std::string>();
  EXPECT_EQ(ToHex(run.stream->written), want);

  // The ticket is skipped; the server's 50 bytes arrive.
  Bytes got(100);
  size_t total = 0;
  // One Read may return less than the whole record's data, so the loop appends at the current
  // offset until all 50 bytes are there.
  while (total < 50) {
    auto n = run.conn->Read(std::span<uint8_t>(got).subspan(total));
    ASSERT_TRUE(n.ok()) << n.error().text();
    total += *n;
  }
  EXPECT_EQ(ToHex(ByteView(got).first(total)), t["records"]["server_application_data"]["inner_plaintext_content"]);

  // The stream collects everything the client writes. Clearing it limits the next comparison to
  // the application data record.
  run.stream->written.clear();
  Bytes data = Hex(t["messages"]["client_application_data"]);
  ASSERT_FALSE(run.conn->Write(data));
  EXPECT_EQ(ToHex(run.stream->written), t["records"]["client_application_data"]["record"]);

  // The server's close_notify must surface as ErrEOF and not as some other error.
  auto eof = run.conn->Read(got);
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF)) << eof.error().text();

  run.stream->written.clear();
  // The client still owes its own close_notify after the server's. A byte-for-byte match also
  // shows that the sequence number went on from the data record.
  EXPECT_FALSE(run.conn->Close());
  EXPECT_EQ(ToHex(run.stream->written), t["records"]["client_close_notify"]["record"]);
  EXPECT_TRUE(run.stream->closed);
}

TEST(Rfc8448, BadServerFlightFailsWithAlert) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  // Offsets into the flight plaintext: EncryptedExtensions (0x28 bytes), Certificate, then
  // CertificateVerify and Finished at the end.
  Bytes plain = Hex(t["records"]["server_handshake_flight"]["inner_plaintext_content"]);
  const size_t fin = plain.size() - 36;  // Finished: 4-byte header + 32 bytes
  // CertificateVerify is a 4-byte header, a 2-byte scheme, a 2-byte length and a 128-byte
  // signature, 136 bytes in all. So cv + 4 and cv + 5 hold the scheme, and cv + 20 lies inside the
  // signature.
  const size_t cv = fin - (4 + 2 + 2 + 128);
  // The changes are made to the plaintext, so the records still decrypt and the fault is met by
  // the handshake code. In "finished length" the length byte and the removed last byte agree, so
  // the message is complete but one byte short. In "certificate structure" the context length
  // becomes 1, which shifts every field after it.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    Alert alert;
  } cases[] = {
      {"finished value", [&](Bytes& p) { p[fin + 10] ^= 1; }, Alert::DecryptError},
      {"signature", [&](Bytes& p) { p[cv + 20] ^= 1; }, Alert::DecryptError},
      {"pkcs1 scheme", [&](Bytes& p) { p[cv + 4] = 0x04; p[cv + 5] = 0x01; }, Alert::IllegalParameter},
      {"scheme for another key type", [&](Bytes& p) { p[cv + 4] = 0x04; p[cv + 5] = 0x03; }, Alert::IllegalParameter},
      {"unknown first message", [&](Bytes& p) { p[0] = 0x0f; }, Alert::UnexpectedMessage},
      {"finished length", [&](Bytes& p) { p[fin + 3] = 31; p.pop_back(); }, Alert::DecryptError},
      {"certificate structure", [&](Bytes& p) { p[0x28 + 4] = 1; }, Alert::DecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      TraceRun run = RunTrace(t, c.change);
      auto* local = base::As<LocalAlertError>(run.err);
      ASSERT_NE(local, nullptr) << c.name << ": " << run.err.text();
      EXPECT_EQ(local->alert(), c.alert) << c.name << ": " << run.err.text();
      // The alert is checked twice: in the local error and as the peer would receive it, decoded
      // from the bytes written.
      EXPECT_EQ(SentAlert(t, run.stream->written), static_cast<int>(c.alert)) << c.name;
      Bytes buf(10);
      // After a fatal alert both directions must refuse further use.
      EXPECT_FALSE(run.conn->Read(buf).ok()) << c.name;
      EXPECT_TRUE(run.conn->Write(buf)) << c.name;
    }();
  }
}

TEST(Rfc8448, CertificateCheckDecides) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  const base::Error rejected = base::New("not our server");
  bool called = false;
  // The empty second argument leaves the server flight unchanged, so the certificate check alone
  // decides the outcome.
  TraceRun run = RunTrace(t, {}, [&](const std::vector<ByteView>& certs) {
    called = true;
    return rejected;
  });
  EXPECT_TRUE(called);
  // The callback's own error must remain recognizable through Handshake, while the peer learns
  // only bad_certificate.
  EXPECT_TRUE(base::Is(run.err, rejected)) << run.err.text();
  EXPECT_EQ(SentAlert(t, run.stream->written), static_cast<int>(Alert::BadCertificate));
}

TEST(Rfc8448, HandshakeNeedsACertificateCheck) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  // The default Config has no VerifyCertificates. Handshake must refuse this outright instead of
  // accepting whatever certificate the server sends.
  auto conn = std::make_unique<Conn>(std::make_unique<MemoryStream>(Hex(t["messages"]["server_hello_record"])), Config{});
  conn->SetHello(TraceHello(t));
  base::Error err = conn->Handshake();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("no certificate check"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace halvik::tls
