#include "session/client_start.h"

namespace halvik::session {

std::shared_ptr<Session> startClientSession(handshakeResult won, size_t winner,
                                            const std::vector<Dial>& dials,
                                            const crypto::KeyPair& local,
                                            const crypto::Key& serverPub, const Config& cfg) {
  auto s = newSession(won.keys, true, won.server.window, cfg);
  s->setIdentity(Session::sessionKeys{won.server.id, won.server.secret, local, serverPub});
  auto first = s->addPath(won.conn, won.keys, dials[winner].Label, true, false);
  for (size_t i = 0; i < dials.size(); ++i)
    s->startKeeper(dials[i].dialer, dials[i].Label, i == winner ? first : nullptr);
  s->watch();
  return s;
}

}  // namespace halvik::session
