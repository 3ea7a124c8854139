// What both sessions show once an echo of one stream over one path has finished: no stream
// left open on either side, and the client's figures for what went out, what came back and, on
// a path that drops packets, what was lost.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "session/session.h"

namespace halvik::session::testing {

inline void expectEchoFinished(Session& client, Session& server, size_t size, bool lossy) {
  EXPECT_EQ(client.NumStreams(), 0);
  EXPECT_EQ(server.NumStreams(), 0);
  auto stats = client.Stats();
  EXPECT_GT(stats.PacketsSent, 0u);
  EXPECT_GT(stats.BytesRecv, size);
  ASSERT_EQ(stats.Paths.size(), 1u);
  EXPECT_GT(stats.Paths[0].PacketsSent, 0u);
  if (lossy) {
    EXPECT_GT(stats.PacketsLost, 0u);
  }
}

}  // namespace halvik::session::testing
