// The client's session race: one handshake race per transport at once, the first server that
// accepts a new session wins, every other server that accepted is told its session is unused.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/keys.h"
#include "crypto/packet.h"
#include "session/config.h"
#include "session/dial.h"
#include "session/handshake.h"
#include "session/hello.h"
#include "session/session.h"
#include "transport/transport.h"

namespace halvik::session {

extern const base::Error errNoTransports;      // "no transports"
extern const base::Error errRefusedNewSession;  // "server refused a new session"

// The pacing of a datagram race; every interval is jittered.
struct raceSchedule {
  base::Duration spacing = std::chrono::milliseconds(300);  // between the first Flows() flows
  base::Duration replace = std::chrono::seconds(1);         // then: the oldest is replaced
  base::Duration grace = std::chrono::seconds(2);           // late winners still get closed
  // The end of the caller itself: handshakes that would outlive the caller's context (to tell
  // late winners that their session is unused) and the grace are cut when stop ends.
  base::Context stop;
};

// Races handshakes over every dial and builds the session from the first new session won.
// Fails with errNoTransports without dials, or with every dial's failure ("label: error"),
// joined one per line in the order they arrived.
base::Result<std::shared_ptr<Session>> ClientMulti(const base::Context& ctx,
                                                   const std::vector<Dial>& dials,
                                                   const crypto::Key& serverPub,
                                                   const crypto::KeyPair& client, const Config& cfg,
                                                   const raceSchedule& schedule = {});

// One transport's race. A dialer that is not a Racer with more than one flow is dialled once;
// otherwise flows start schedule.spacing apart, at most Flows() in flight, and fail together
// with "handshake: no reply on %d flows: %w" at the handshake time-out.
base::Result<handshakeResult> raceHandshake(const base::Context& ctx,
                                            std::shared_ptr<const transport::Dialer> dialer,
                                            const crypto::Key& serverPub,
                                            const crypto::KeyPair& client, const hello& h,
                                            const Config& cfg, const raceSchedule& schedule = {});

// Tells the server that the session its handshake created will not be used (CLOSE code 0,
// "unused", as packet number 0), then closes the connection. Write errors are ignored.
void closeUnused(transport::Conn& conn, const crypto::Keys& keys);

// Waits until every task of past races has ended: losing flows and their clean-up outlive the
// race for up to the handshake time-out and the grace. Call before the process exits.
void waitRaceTasks();

}  // namespace halvik::session
