// The byte streams that packets are framed over (a TCP socket, or the REALITY TLS connection).
#pragma once

#include "base/socket_stream.h"

namespace halvik::transport {

using ByteStream = base::ByteStream;
using SocketStream = base::SocketStream;

}  // namespace halvik::transport
