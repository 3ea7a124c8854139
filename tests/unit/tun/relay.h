// Test relays for the bridge: Dial and DialDirect hand out one end of a socket pair and give the
// test the other end, playing the server's part.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "base/socket.h"
#include "support/socket_pair.h"
#include "tun/config.h"
#include "tun/stream.h"

namespace halvik::tun::testpkt {

struct Served {
  std::string destination;  // or "network address" for a direct dial
  base::Socket peer;
};

class Relay {
 public:
  // Fails every Dial with err when set.
  base::Error failWith;

  base::Result<StreamPtr> Dial(const std::string& destination) {
    if (failWith) {
      record(destination);
      return failWith;
    }
    return SocketStream(serve(destination, false));
  }
  base::Result<base::Socket> DialDirect(std::string_view network, std::string_view address) {
    return serve(std::string(network) + " " + std::string(address),
                 network == "udp");
  }
  // The next dial's server end, waiting up to wait.
  std::optional<Served> Next(base::Duration wait = std::chrono::seconds(3)) {
    return served_.PopUntil(base::Now() + wait);
  }
  // Every destination dialled so far, failed dials included, in order.
  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  // A config whose Dial (and, when direct, DialDirect) go to this relay.
  Config MakeConfig(bool withDirect = false) {
    Config c;
    c.Dial = [this](const std::string& d) { return Dial(d); };
    if (withDirect)
      c.DialDirect = [this](std::string_view n, std::string_view a) { return DialDirect(n, a); };
    c.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    };
    return c;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  void record(const std::string& what) {
    std::lock_guard lock(mu_);
    dialed_.push_back(what);
  }
  base::Socket serve(const std::string& what, bool datagrams) {
    record(what);
    // The bridge gets one end, the test the other.
    testing::SocketPair ends = datagrams ? testing::datagramPair() : testing::socketPair();
    if (!ends.client.valid()) return base::Socket();
    served_.Push(Served{what, std::move(ends.server)});
    return std::move(ends.client);
  }

  std::mutex mu_;
  std::vector<std::string> dialed_, logs_;
  base::Queue<Served> served_{256};
};

}  // namespace halvik::tun::testpkt
