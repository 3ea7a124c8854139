// The byte-for-byte relay between a connection that did not authenticate and the real site.
#pragma once

#include "base/socket.h"

namespace halvik::transport {

// Copies bytes both ways until both directions have ended: the end of one direction is passed on
// as a half-close, an error in either ends both. Returns once both sockets are done with.
void PipeSockets(base::Socket& a, base::Socket& b);

}  // namespace halvik::transport
