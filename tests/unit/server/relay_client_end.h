// The session side of one relayed stream as the client's end sees it: the stream with its host,
// budget and receive account, what the client sends into it and what it takes out of it; and
// the loop the relays run on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <vector>

#include "../session/stream_fixture.h"
#include "server/relay_loop.h"

namespace halvik::server {

struct relayClientEnd {
  explicit relayClientEnd(const char* dest, uint64_t sendWindow = uint64_t(1) << 30,
                          int64_t budgetBytes = int64_t(1) << 30)
      : host(std::make_shared<session::testing::recordingHost>()),
        budget(std::make_shared<session::budget>(budgetBytes)),
        recv(std::make_shared<session::recvAccount>(int64_t(1) << 30)),
        st(std::make_shared<session::Stream>(
            session::streamParams{4, dest, uint64_t(1) << 30, sendWindow, host, budget, recv})) {}

  // What the client sends: the next bytes of the stream, or its end.
  void clientSends(std::span<const uint8_t> b, bool fin = false) {
    auto [done, err] = st->onData(sentOff, b, fin);
    EXPECT_FALSE(err) << err.text();
    sentOff += b.size();
  }
  // Takes what the relay wrote into the stream, acknowledging it; true once its end came.
  bool clientTakes() {
    std::vector<uint8_t> piece;
    for (;;) {
      auto c = st->nextChunk(1 << 20, [&](const session::streamChunk&, std::span<const uint8_t> b) {
        piece.assign(b.begin(), b.end());
      });
      if (!c) return fin;
      got.insert(got.end(), piece.begin(), piece.end());
      st->onAcked(*c);
      if (c->fin) fin = true;
    }
  }

  std::shared_ptr<session::testing::recordingHost> host;
  std::shared_ptr<session::budget> budget;
  std::shared_ptr<session::recvAccount> recv;
  std::shared_ptr<session::Stream> st;
  uint64_t sentOff = 0;
  std::vector<uint8_t> got;
  bool fin = false;
};

inline std::unique_ptr<relayLoop> startLoop() {
  auto l = relayLoop::Start();
  EXPECT_TRUE(l) << l.error().text();
  return l ? std::move(*l) : nullptr;
}

}  // namespace halvik::server
