// One UDP socket shared by every client flow: datagrams are told apart by their source
// address, and each source that starts with a valid first handshake message becomes a packet
// connection of its own. Datagrams from unknown sources that do not open as a handshake are
// dropped in the reader without any allocation beyond the check. A flow that goes on past its
// first datagram gets a socket of its own on the same port, connected to its source, so that
// its datagrams reach its session without passing through the reader (up to kMaxOwnSockets
// flows at a time; the rest stay on the shared socket). Datagrams of other sources that such a
// socket takes while it joins the port come back to the reader. A flow under a screen gets none
// until the screen lets a datagram through.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/socket.h"
#include "crypto/handshake.h"
#include "transport/datagram_flow.h"
#include "transport/transport.h"

namespace halvik::server {

class udpListener {
 public:
  // Decides on a flow's datagrams before its connection sees them, on the reader thread:
  // false drops the datagram; true removes the screen, and that datagram and every later one
  // go to the flow.
  using screen = std::function<bool(std::span<const uint8_t> datagram)>;
  // Called on the reader thread for each new source whose first datagram opened as a
  // handshake; it must not block for long. It returns the flow's screen, or none.
  using onFlow = std::function<screen(std::shared_ptr<transport::Conn> conn,
                                      crypto::ServerHandshake hs, std::vector<uint8_t> first)>;

  static constexpr size_t kMaxFlows = 65536;
  static constexpr size_t kFlowQueue = 512;  // datagrams held per flow for its session
  static constexpr size_t kReadBatch = 32;   // datagrams taken from the socket per call
  static constexpr size_t kMaxOwnSockets = 1024;

  static base::Result<std::unique_ptr<udpListener>> Listen(const std::string& addr,
                                                           const crypto::KeyPair& key, onFlow f);
  ~udpListener();
  void Close();
  std::string Addr() const { return sock_.LocalAddr(); }
  size_t flows();
  size_t ownSockets();

 private:
  udpListener(base::Socket s, base::SockAddr local, const crypto::KeyPair& key, onFlow f)
      : sock_(std::move(s)), local_(std::move(local)), key_(key), onFlow_(std::move(f)),
        strays_(std::make_shared<strayBox>(sock_)) {}

  // Datagrams of other sources that flows' own sockets received while they joined the port,
  // on their way from the flows' readers to the listener's: a put wakes the listener's reader
  // with a read deadline in the past.
  class strayBox {
   public:
    static constexpr size_t kMax = 4096;  // held at a time; more are dropped
    struct stray {
      base::SockAddr from, to;  // to as in dispatch
      std::vector<uint8_t> bytes;
    };
    explicit strayBox(base::Socket& wake) : wake_(&wake) {}
    void put(const base::SockAddr& from, const base::SockAddr& to, std::span<const uint8_t> d);
    // Everything put since the last take, in order; the reader only.
    std::vector<stray>& take();
    // From now on puts drop their datagrams and leave the socket alone.
    void close();

   private:
    std::mutex mu_;
    base::Socket* wake_;        // guarded by mu_; null once closed
    std::vector<stray> held_;   // guarded by mu_
    std::vector<stray> taken_;  // the reader's
  };
  // A source address as its socket-address bytes, compared without formatting it.
  struct sourceKey {
    std::array<uint8_t, 28> b{};
    socklen_t n = 0;
    explicit sourceKey(const base::SockAddr& a);
    auto operator<=>(const sourceKey&) const = default;
  };

  void readLoop();
  // Dispatches what the flows' sockets passed on; the reader only.
  void passOnStrays();
  // Hands a run of datagrams from one source to its flow, opening the flow when one of them
  // starts a handshake.
  // to: the address the datagrams came to, when the socket is bound to every address.
  // mayMove: the flow may be given a socket of its own now.
  void dispatch(const base::SockAddr& from, const base::SockAddr& to,
                std::span<const std::span<const uint8_t>> run, bool mayMove = true);
  void forget(const sourceKey& from, const transport::DatagramFlow* flow);
  struct flowEntry {
    std::shared_ptr<transport::DatagramFlow> flow;
    base::SockAddr local;  // the address its replies leave from
    bool tried = false;    // a socket of its own was asked for
    screen check;          // while set, the flow gets only what it lets through
  };
  // The first datagram of run that check lets through and all after it; empty when none
  // passes. A pass removes the flow's screen.
  std::span<const std::span<const uint8_t>> screened(const sourceKey& key, const transport::DatagramFlow* flow,
                                                     const screen& check,
                                                     std::span<const std::span<const uint8_t>> run);
  // Gives the flow a socket of its own, bound to local, if there is room; mu_ not held.
  void ownSocket(transport::DatagramFlow& flow, const base::SockAddr& from, const base::SockAddr& local);

  base::Socket sock_;
  const base::SockAddr local_;
  const crypto::KeyPair key_;
  const onFlow onFlow_;
  std::mutex mu_;
  std::map<sourceKey, flowEntry> flows_;
  size_t ownSockets_ = 0;  // guarded by mu_
  const std::shared_ptr<strayBox> strays_;
  std::thread reader_;
};

}  // namespace halvik::server
