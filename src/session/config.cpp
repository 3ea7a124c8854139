#include "session/config.h"

#include "session/session.h"

namespace halvik::session {

using namespace std::chrono_literals;

Config Config::withDefaults() const {
  Config c = *this;
  if (c.StreamWindow == 0) c.StreamWindow = 8 << 20;
  if (c.SessionBuffer == 0) c.SessionBuffer = 16 << 20;
  if (c.RecvBuffer == 0) c.RecvBuffer = 64 << 20;
  if (c.MaxStreams == 0) c.MaxStreams = 1024;
  if (c.AcceptQueue == 0) c.AcceptQueue = static_cast<int>(Session::kAcceptQueue);
  if (c.KeepAlive == 0s) c.KeepAlive = 15s;
  if (c.IdleTimeout == 0s) c.IdleTimeout = 60s;
  if (c.HandshakeTimeout == 0s) c.HandshakeTimeout = 15s;
  if (c.ResumeTimeout == 0s) c.ResumeTimeout = 300s;
  return c;
}

}  // namespace halvik::session
