#include "session/handshake.h"

#include <algorithm>

#include "crypto/handshake.h"
#include "session/jitter.h"

namespace halvik::session {

using base::Error;

namespace {
// A read that fails at once (a refused port) doubles the interval without waiting for it; the
// cap keeps the doubling from overflowing before the context ends.
constexpr base::Duration kMaxInterval = std::chrono::minutes(1);
}  // namespace

base::Result<std::vector<uint8_t>> exchange(const base::Context& ctx, transport::Conn& conn,
                                            std::span<const uint8_t> first, base::Duration firstInterval) {
  const base::Time deadline = ctx.Deadline();
  if (conn.kind() == transport::Kind::Stream) {
    conn.SetDeadline(deadline);
    if (Error err = conn.WritePacket(first)) return err;
    auto r = conn.ReadPacket();
    if (!r.ok()) return r.error();
    return std::move(*r);
  }
  base::Duration interval = firstInterval;
  for (;;) {
    if (Error err = ctx.Err()) return base::Errorf("handshake: no reply: {}", err);
    base::Time next = base::Now() + jitter(interval);
    conn.SetDeadline(base::IsZero(deadline) ? next : std::min(next, deadline));
    if (Error err = conn.WritePacket(first)) {
      if (Error cerr = ctx.Err()) return base::Errorf("handshake: no reply: {}", cerr);
      return err;
    }
    auto r = conn.ReadPacket();
    if (r.ok()) return std::move(*r);
    interval = std::min(interval * 2, kMaxInterval);
    if (Error cerr = ctx.Err()) return base::Errorf("handshake: {}", cerr);
  }
}

base::Result<handshakeResult> clientHandshake(const base::Context& ctx, const transport::Dialer& dialer,
                                              const crypto::Key& serverPub, const crypto::KeyPair& client,
                                              const hello& h, const Config& cfg,
                                              const base::Context& stop) {
  auto [hctx, cancel] = base::WithTimeout(ctx, cfg.withDefaults().HandshakeTimeout);
  struct cancelOnExit {
    base::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } guard{cancel};
  auto dialed = dialer.Dial(hctx);
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<transport::Conn> conn = std::move(*dialed);
  auto fail = [&](Error err) -> base::Result<handshakeResult> {
    conn->Close();
    if (Error serr = stop.Err()) return base::Errorf("handshake: {}", serr);
    return err;
  };
  base::AfterFuncHandle cut = base::AfterFunc(stop, [conn] { conn->Close(); });
  auto start = crypto::NewClientHandshake(client.Private, client.Public, serverPub, h.encode(false));
  if (!start.ok()) return fail(start.error());
  auto reply = exchange(hctx, *conn, start->Message);
  if (!reply.ok()) return fail(reply.error());
  auto fin = start->Handshake.Finish(*reply);
  if (!fin.ok()) return fail(fin.error());
  auto server = parseHello(fin->Payload, true);
  if (!server.ok()) return fail(server.error());
  cut.Stop();
  if (stop.Err()) return fail(base::ErrClosed);
  conn->SetDeadline(base::Time{});
  return handshakeResult{std::move(conn), fin->keys, *server};
}

}  // namespace halvik::session
