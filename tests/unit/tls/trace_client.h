// A client run against the recorded RFC 8448 server, for tests of the handshake and of what
// follows it.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/shared_dir.h"
#include "unit/tls/memory_stream.h"
#include "transport/tls/conn.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/record_cipher.h"

namespace halvik::tls::testing {

inline nlohmann::json Trace() {
  return nlohmann::json::parse(halvik::testing::readShared("vectors/rfc8448-simple-1rtt.json"));
}

inline Bytes Hex(const nlohmann::json& v) { return FromHex(v.get<std::string>()); }

inline const CipherSuite& Suite() { return *FindCipherSuite(kAes128GcmSha256); }

// The trace's ClientHello with its x25519 key, and the offer it makes.
inline ClientHello TraceHello(const nlohmann::json& t) {
  Bytes raw = Hex(t["messages"]["client_hello"]);
  HelloOffer offer;
  offer.suites = {0x1301, 0x1302, 0x1303};
  // Walk the hello's extensions for their types and its signature schemes.
  ByteReader r(ByteView(raw).subspan(4));
  ByteView skip, exts;
  uint16_t v = 0;
  r.u16(v);
  r.bytes(32, skip);
  r.vec(1, skip);
  r.vec(2, skip);
  r.vec(1, skip);
  r.vec(2, exts);
  ByteReader e(exts);
  while (!e.empty()) {
    uint16_t type = 0;
    ByteView body;
    e.u16(type);
    e.vec(2, body);
    offer.extensions.push_back(type);
    if (type == 0x000d) {
      ByteReader s(body);
      ByteView list;
      s.vec(2, list);
      ByteReader l(list);
      uint16_t scheme = 0;
      while (l.u16(scheme)) offer.signatureSchemes.push_back(scheme);
    }
  }
  offer.groups = {0x001d, 0x0017, 0x0018};
  std::vector<std::unique_ptr<ClientKeyShare>> shares;
  shares.push_back(std::move(*X25519Share::FromPrivate(Hex(t["client_x25519_private_key"]))));
  auto h = ClientHello::FromParts(raw, std::move(shares), offer);
  EXPECT_TRUE(h.ok());
  return std::move(*h);
}

struct TraceRun {
  MemoryStream* stream;
  std::unique_ptr<Conn> conn;
  base::Error err;
};

// Runs the client against the trace's server records, with the server flight's plaintext
// optionally changed (and sealed again) first.
inline TraceRun RunTrace(const nlohmann::json& t, std::function<void(Bytes&)> changeFlight = {},
                         std::function<base::Error(const std::vector<ByteView>&)> check = {},
                         const Bytes* afterHandshake = nullptr) {
  Bytes flight = Hex(t["records"]["server_handshake_flight"]["record"]);
  if (changeFlight) {
    Bytes plain = Hex(t["records"]["server_handshake_flight"]["inner_plaintext_content"]);
    changeFlight(plain);
    RecordCipher c;
    c.SetSecret(Suite(), Hex(t["traffic_keys"]["server_handshake"]["secret"]));
    flight.clear();
    c.Seal(0x16, plain, flight);
  }
  Bytes in = Hex(t["messages"]["server_hello_record"]);
  in.insert(in.end(), flight.begin(), flight.end());
  if (afterHandshake) {
    in.insert(in.end(), afterHandshake->begin(), afterHandshake->end());
  } else {
    for (const char* r : {"server_new_session_ticket", "server_application_data", "server_close_notify"}) {
      Bytes b = Hex(t["records"][r]["record"]);
      in.insert(in.end(), b.begin(), b.end());
    }
  }
  // Small reads make records arrive in pieces.
  auto stream = std::make_unique<MemoryStream>(in, 7);
  TraceRun run{stream.get(), nullptr, {}};
  Config cfg;
  std::string certHex = t["certificate_verify"]["certificate_der"];
  cfg.VerifyCertificates = check ? check : [certHex](const std::vector<ByteView>& certs) -> base::Error {
    if (certs.size() != 1 || ToHex(certs[0]) != certHex) return base::New("unexpected certificate");
    return {};
  };
  run.conn = std::make_unique<Conn>(std::move(stream), cfg);
  run.conn->SetHello(TraceHello(t));
  run.err = run.conn->Handshake();
  return run;
}

// The alert the client sent after the ServerHello, protected under its handshake key.
inline int SentAlert(const nlohmann::json& t, const Bytes& written) {
  size_t helloLen = Hex(t["messages"]["client_hello_record"]).size();
  if (written.size() <= helloLen) return -1;
  Bytes rec(written.begin() + static_cast<ptrdiff_t>(helloLen), written.end());
  RecordCipher c;
  c.SetSecret(Suite(), Hex(t["traffic_keys"]["client_handshake"]["secret"]));
  uint8_t type = 0;
  ByteView content;
  if (c.Open(ByteView(rec).first(5), std::span<uint8_t>(rec).subspan(5), type, content) || type != 0x15 ||
      content.size() != 2)
    return -2;
  return content[1];
}

// Seals records as the trace's server would after its Finished.
struct ServerWriter {
  explicit ServerWriter(const nlohmann::json& t) {
    secret = Hex(t["traffic_keys"]["server_application_0"]["secret"]);
    cipher.SetSecret(Suite(), secret);
  }
  ServerWriter& record(uint8_t type, Bytes content) {
    cipher.Seal(type, content, out);
    return *this;
  }
  ServerWriter& data(const std::string& s) { return record(0x17, Bytes(s.begin(), s.end())); }
  // Moves to the next traffic secret, as after sending a KeyUpdate.
  ServerWriter& rekey() {
    secret = NextTrafficSecret(Suite(), secret);
    cipher.SetSecret(Suite(), secret);
    return *this;
  }
  ServerWriter& raw(Bytes b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Bytes secret;
  RecordCipher cipher;
  Bytes out;
};

// The client's records after the handshake, opened with its application keys (moving to the
// next secret after each KeyUpdate it sent).
inline std::vector<std::pair<uint8_t, Bytes>> ClientRecords(const nlohmann::json& t, const Bytes& written) {
  size_t skip = Hex(t["messages"]["client_hello_record"]).size() + Hex(t["records"]["client_finished"]["record"]).size();
  Bytes secret = Hex(t["traffic_keys"]["client_application_0"]["secret"]);
  RecordCipher c;
  c.SetSecret(Suite(), secret);
  std::vector<std::pair<uint8_t, Bytes>> out;
  Bytes rest(written.begin() + static_cast<ptrdiff_t>(skip), written.end());
  size_t at = 0;
  while (at + 5 <= rest.size()) {
    size_t len = size_t(rest[at + 3]) << 8 | rest[at + 4];
    uint8_t type = 0;
    ByteView content;
    if (c.Open(ByteView(rest).subspan(at, 5), std::span<uint8_t>(rest).subspan(at + 5, len), type, content)) break;
    out.emplace_back(type, Bytes(content.begin(), content.end()));
    at += 5 + len;
    if (type == 0x16 && content.size() == 5 && content[0] == 24) {
      secret = NextTrafficSecret(Suite(), secret);
      c.SetSecret(Suite(), secret);
    }
  }
  return out;
}

}  // namespace halvik::tls::testing
