// The ICMP echo proxy: IPv4 echo requests travel to the server over one stream per destination
// ("icmp:" and the address, frames of the 2-byte sequence number and the echo data), and the
// server's answers come back as echo replies built here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/waitgroup.h"
#include "tun/flow.h"
#include "tun/stream.h"

namespace halvik::tun {

// Writes the echo reply (type 0) for identifier and sequence carrying data, from the pinged
// address to the machine's (both IPv4 in host order), into out, which must hold 28 +
// data.size() bytes; returns the packet's bytes.
std::span<const uint8_t> echoReply(std::span<uint8_t> out, uint16_t identifier, uint16_t sequence,
                                   std::span<const uint8_t> data, uint32_t from, uint32_t to);

// An IPv4 echo request as the proxy reads it (addresses in host order; data points into the
// packet).
struct echoRequest {
  uint32_t src = 0, dst = 0;
  uint16_t identifier = 0, sequence = 0;
  std::span<const uint8_t> data;
};
// The request in packet, or nothing for anything else: not IPv4 ICMP, a bad header or total
// length, a fragment, an ICMP message under 8 bytes or of another type. Checksums and the code
// are not looked at; IP options are skipped.
std::optional<echoRequest> parseEchoRequest(std::span<const uint8_t> packet);

class pinger {
 public:
  using DialFunc = std::function<base::Result<StreamPtr>(const std::string& destination)>;
  using LogFunc = std::function<void(const std::string& line)>;
  using WriteFunc = std::function<void(std::span<const uint8_t> packet)>;

  // writeDevice sends one packet to the machine; it may be called from several threads.
  pinger(DialFunc dial, LogFunc logf, WriteFunc writeDevice);
  ~pinger();

  // Takes an IPv4 echo request (true) or leaves the packet alone (false). Never blocks on the
  // network.
  bool handle(std::span<const uint8_t> packet);
  // Closes every flow; flows still dialling close their stream as soon as the dial returns.
  void close();
  // Waits until every task of the proxy has ended (after close).
  void wait();

 private:
  // Requests wait here, framed, for the flow's writer task: a request costs the reading thread
  // a copy and a wake-up, never a thread of its own.
  struct pingFlow {
    StreamPtr st;  // set before ready, read after it
    std::mutex mu;  // guards src, id, pending and ended
    uint32_t src = 0;
    uint16_t id = 0;
    std::vector<uint8_t> pending;  // frames not yet handed to the stream
    bool ended = false;            // the flow takes no more requests
    base::Signal queued;           // pending has grown, or the flow has ended
    base::Event ready;
  };
  using flowPtr = std::shared_ptr<pingFlow>;

  // Requests that find this much waiting are dropped, as a congested link would drop them.
  static constexpr size_t kPendingLimit = 2 * (2 + kMaxDatagram);

  void open(const flowPtr& flow, uint32_t destination);
  static void writeRequests(pingFlow& flow);
  void drop(const flowPtr& flow, uint32_t destination);

  DialFunc dial_;
  LogFunc logf_;
  WriteFunc write_;
  std::mutex mu_;  // guards flows_ and closed_
  std::map<uint32_t, flowPtr> flows_;
  bool closed_ = false;
  base::WaitGroup tasks_;
};

}  // namespace halvik::tun
