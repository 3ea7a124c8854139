// A collector with logging on, and its upload through a fresh in-memory log server.
#pragma once

#include "collector_rig.h"
#include "fake_log_server.h"

namespace halvik::telemetry::testing {

struct Upload : collectorRig {
  Upload() { col->SetEnabled(true); }

  // Uploads through a fresh fake server with the given reply.
  base::Result<uint64_t> upload(fakeLogServer::replyFn reply = confirmAll,
                                base::Duration timeout = kUploadTimeout) {
    server = std::make_shared<fakeLogServer>(std::move(reply));
    opens = 0;
    return col->Upload(
        [&]() -> base::Result<tun::StreamPtr> {
          ++opens;
          return tun::StreamPtr(server);
        },
        timeout);
  }

  std::shared_ptr<fakeLogServer> server;
  int opens = 0;
};

}  // namespace halvik::telemetry::testing
