// Building a client session from the handshake that won the race: its first path, one keeper
// per dial and the resume watch.
#pragma once

#include <memory>
#include <vector>

#include "crypto/keys.h"
#include "session/config.h"
#include "session/dial.h"
#include "session/handshake.h"
#include "session/session.h"

namespace halvik::session {

// winner is the index in dials of the dial whose handshake (mode 0, accepted) is won; its
// keeper watches the first path, every other keeper starts joining at once.
std::shared_ptr<Session> startClientSession(handshakeResult won, size_t winner,
                                            const std::vector<Dial>& dials,
                                            const crypto::KeyPair& local,
                                            const crypto::Key& serverPub, const Config& cfg);

}  // namespace halvik::session
