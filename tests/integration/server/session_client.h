// A client session against a halvik-server child process over one transport, and the
// request-and-answer exchange of one stream, for the integration tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "session/race.h"
#include "session/reset_error.h"

namespace halvik::server::testing {

using namespace std::chrono_literals;

inline std::vector<session::Dial> dialsFor(const serverProcess& srv, const std::string& transport) {
  if (transport == "udp") {
    auto d = std::make_shared<transport::UDP>();
    d->Addr = srv.udp;
    return {{d, "udp"}};
  }
  if (transport == "tcp") {
    auto d = std::make_shared<transport::TCP>();
    d->Addr = srv.tcp;
    return {{d, "tcp"}};
  }
  auto d = std::make_shared<transport::Reality>();
  d->Addr = srv.reality;
  d->ServerName = "www.example.com";
  d->PublicKey = transport::Bytes(srv.realityKey.Public.begin(), srv.realityKey.Public.end());
  d->ShortID = {0x12, 0x34};
  return {{d, "reality"}};
}

inline std::shared_ptr<session::Session> connect(const serverProcess& srv, const std::string& transport,
                                          const crypto::KeyPair& client) {
  session::Config cfg;
  cfg.HandshakeTimeout = 5s;
  auto s = session::ClientMulti(base::Context::Background(), dialsFor(srv, transport), srv.key.Public,
                                client, cfg);
  EXPECT_TRUE(s.ok()) << transport << ": " << s.error().text();
  return s.ok() ? *s : nullptr;
}

// Writes body, half-closes and reads to the end: the answer, or the error that ended it.
struct exchangeResult {
  std::string answer;
  base::Error err;
  uint64_t resetCode() const {
    auto* r = base::As<session::ResetError>(err);
    return r ? r->Code : ~uint64_t{0};
  }
};
inline exchangeResult ask(session::Session& s, const std::string& dest, const std::string& body) {
  auto st = s.OpenStream(dest);
  if (!st) return {"", st.error()};
  if (!body.empty()) (*st)->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  (*st)->CloseWrite();
  exchangeResult r;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = (*st)->Read(buf);
    r.answer.append(reinterpret_cast<const char*>(buf.data()), n.n);
    if (n.n == 0) {
      if (!base::Is(n.err, base::ErrEOF)) r.err = n.err;
      break;
    }
  }
  (*st)->Close();
  return r;
}

}  // namespace halvik::server::testing
