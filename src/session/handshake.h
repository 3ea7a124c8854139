// One handshake attempt on one new connection: dial, send the first Noise message with the
// client hello (again and again on a datagram connection) and read the server's reply.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "crypto/keys.h"
#include "crypto/packet.h"
#include "session/config.h"
#include "session/hello.h"
#include "transport/transport.h"

namespace halvik::session {

struct handshakeResult {
  std::shared_ptr<transport::Conn> conn;  // its deadline cleared
  crypto::Keys keys;
  hello server;
};

// Dials with a context limited to cfg.HandshakeTimeout and runs the exchange. A dial error
// comes back unchanged; any later failure closes the connection. A stream connection waits for
// its reply until the deadline whatever happens to ctx; the end of stop closes the connection
// of any kind at once and fails the handshake.
base::Result<handshakeResult> clientHandshake(const base::Context& ctx, const transport::Dialer& dialer,
                                              const crypto::Key& serverPub, const crypto::KeyPair& client,
                                              const hello& h, const Config& cfg,
                                              const base::Context& stop = {});

// Sends first and waits for one reply until the context's deadline. A datagram connection
// repeats first after jitter(interval), the interval doubling from firstInterval each time.
base::Result<std::vector<uint8_t>> exchange(const base::Context& ctx, transport::Conn& conn,
                                            std::span<const uint8_t> first,
                                            base::Duration firstInterval = base::Duration(500'000'000));

}  // namespace halvik::session
