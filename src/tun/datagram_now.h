// Datagrams on a connected, non-blocking UDP socket without waiting: for a socket that a poller
// watches and the stack's thread reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"

namespace halvik::tun {

// One waiting datagram into buf (cut to buf's size): its length, or nothing when none waits.
base::Result<std::optional<size_t>> recvNow(int fd, std::span<uint8_t> buf);
// Sends one datagram: false when the socket's buffer has no room for it now.
base::Result<bool> sendNow(int fd, std::span<const uint8_t> datagram);

}  // namespace halvik::tun
