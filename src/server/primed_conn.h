// A packet connection whose first read returns a packet that was read from it before, by
// whoever looked at it first; everything else goes to the connection itself.
#pragma once

#include <memory>

#include "transport/transport.h"

namespace halvik::server {

std::shared_ptr<transport::Conn> primeConn(std::shared_ptr<transport::Conn> inner, transport::Bytes first);

}  // namespace halvik::server
