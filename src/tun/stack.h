// The packet bridge: a user-space TCP/IP stack (lwIP) between the TUN device and the session.
// Every TCP connection and UDP flow of the machine becomes a stream opened with Config::Dial
// (or a direct socket), and IPv4 pings go to the echo proxy. lwIP keeps process-wide state, so
// one Stack runs per process at a time.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "tun/config.h"
#include "tun/device.h"

namespace halvik::tun {

// Connection attempts (SYN received, handshake not complete) admitted at once.
inline constexpr int kMaxHandshakes = 1024;

// How long a UDP flow lives without a datagram in either direction.
struct FlowTimeouts {
  base::Duration DNSIdle = std::chrono::seconds(15);  // destination port 53
  base::Duration Idle = std::chrono::seconds(60);     // every other flow
};

// The UDP flows under way, and the datagrams that their bounded buffers have dropped so far.
struct UDPCounts {
  size_t Flows = 0;
  uint64_t Dropped = 0;
};

class Stack {
 public:
  struct impl;
  explicit Stack(std::unique_ptr<impl> i);
  ~Stack();  // closes
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Closes the device, every ping flow, the stack's connections and flows and the streams
  // their relays use, and waits until the read loop, the lwIP thread and the relays have
  // ended. Every call waits; only the first closes anything. Returns no error.
  base::Error Close();

  UDPCounts UDP() const;

 private:
  std::unique_ptr<impl> impl_;
};

// Builds the stack on dev, starts its read loop and returns it. Packets to the machine are
// written by whichever thread runs the stack at the time, so dev's Write must not block (a
// full adapter drops the packet); it may be called from several threads at once.
base::Result<std::unique_ptr<Stack>> Start(std::shared_ptr<Device> dev, Config cfg,
                                           FlowTimeouts timeouts = {});

}  // namespace halvik::tun
