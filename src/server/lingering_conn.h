// A server-side stream connection whose Close lets the client read what was sent last (the
// session's CLOSE): closing a TCP socket with unread input makes the kernel answer with a
// reset, and the client then drops what it had not read yet. Close instead refuses further
// writes, and a reader blocked in ReadPacket (or the next one) reads and discards the input
// until the client closes its side or the linger time passes; then the connection closes and
// the reader gets ErrClosed. That reader is thus woken by the client's end or the linger time,
// not by Close itself. When no reader drained it, the last owner's release does.
#pragma once

#include <atomic>
#include <memory>

#include "base/time.h"
#include "transport/transport.h"

namespace halvik::server {

inline constexpr base::Duration kCloseLinger = std::chrono::seconds(2);

std::shared_ptr<transport::Conn> lingerOnClose(std::shared_ptr<transport::Conn> inner);

}  // namespace halvik::server
