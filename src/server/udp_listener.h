// One UDP socket shared by every client flow: datagrams are told apart by their source
// address, and each source that starts with a valid first handshake message becomes a packet
// connection of its own. Datagrams from unknown sources that do not open as a handshake are
// dropped in the reader without any allocation beyond the check.
#pragma once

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
  // Called on the reader thread for each new source whose first datagram opened as a
  // handshake; it must not block for long.
  using onFlow = std::function<void(std::shared_ptr<transport::Conn> conn,
                                    crypto::ServerHandshake hs, std::vector<uint8_t> first)>;

  static constexpr size_t kMaxFlows = 65536;
  static constexpr size_t kFlowQueue = 512;  // datagrams held per flow for its session

  static base::Result<std::unique_ptr<udpListener>> Listen(const std::string& addr,
                                                           const crypto::KeyPair& key, onFlow f);
  ~udpListener();
  void Close();
  std::string Addr() const { return sock_.LocalAddr(); }
  size_t flows();

 private:
  udpListener(base::Socket s, const crypto::KeyPair& key, onFlow f)
      : sock_(std::move(s)), key_(key), onFlow_(std::move(f)) {}
  void readLoop();
  void forget(const std::string& from, const transport::DatagramFlow* flow);

  base::Socket sock_;
  const crypto::KeyPair key_;
  const onFlow onFlow_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<transport::DatagramFlow>> flows_;
  std::thread reader_;
};

}  // namespace halvik::server
