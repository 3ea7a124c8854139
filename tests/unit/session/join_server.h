// A dialer whose every dial reaches an in-memory server that answers join handshakes, for
// the keeper tests.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/handshake.h"
#include "support/mem_conn.h"
#include "support/served_ends.h"
#include "support/shared_conn.h"
#include "session/hello.h"

namespace halvik::session::testing {

struct joinServer {
  struct answered {
    hello client;
    crypto::Keys keys;  // the server's side of the join's own keys
    std::shared_ptr<memConn> end;
  };

  explicit joinServer(transport::Kind kind) : kind(kind) {
    std::array<uint8_t, 32> priv{};
    priv.fill(0x42);
    server = *crypto::KeyPairFromPrivate(priv);
  }

  std::shared_ptr<memConn> dial() {
    dials++;
    if (failDials) return nullptr;
    auto [client, end] = memConn::pipe(kind);
    served.keep(end, [this, end = end] { serve(end); });
    return client;
  }

  void serve(std::shared_ptr<memConn> end) {
    auto msg = end->ReadPacket();
    if (!msg.ok()) return;
    auto hs = crypto::NewServerHandshake(server, *msg);
    if (!hs.ok()) return;
    auto ch = parseHello(hs->Payload(), false);
    if (!ch.ok()) return;
    hello reply;
    reply.window = 1 << 20;
    reply.mode = replyMode;
    reply.pathKeys = ch->pathKeys && grantKeys;
    auto r = hs->Reply(reply.encode(true));
    if (!r.ok()) return;
    {
      std::lock_guard lk(mu);
      joins.push_back({*ch, r->keys, end});
    }
    end->WritePacket(r->Message);
  }

  std::vector<answered> answers() {
    std::lock_guard lk(mu);
    return joins;
  }

  const transport::Kind kind;
  crypto::KeyPair server;
  std::atomic<uint8_t> replyMode{modeJoin};
  std::atomic<bool> grantKeys{true};
  std::atomic<bool> failDials{false};
  std::atomic<int> dials{0};
  std::mutex mu;
  std::vector<answered> joins;
  servedEnds served;
};

class joinDialer : public transport::Dialer {
 public:
  explicit joinDialer(joinServer& s) : s_(s) {}
  base::Result<std::unique_ptr<transport::Conn>> Dial(const base::Context&) const override {
    auto c = s_.dial();
    if (!c) return base::New("dial: connection refused");
    return halvik::testing::sharedConn::of(std::move(c));
  }

 private:
  joinServer& s_;
};

}  // namespace halvik::session::testing
