// halvik-server: the UDP, TCP and REALITY listeners, the server side of every client's
// session, client admission and the stream services.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/socket.h"
#include "base/result.h"
#include "base/waitgroup.h"
#include "crypto/handshake.h"
#include "server/destination.h"
#include "server/log_ingest.h"
#include "server/named.h"
#include "server/server_config.h"
#include "server/store.h"
#include "session/session.h"
#include "transport/reality_server.h"

namespace halvik::server {

class udpListener;

class Server {
 public:
  // Handshakes (TCP and REALITY) waiting for their first message at once; more are closed.
  static constexpr int kMaxPendingHandshakes = 1024;
  static constexpr base::Duration kFirstMessageTimeout = std::chrono::seconds(10);

  // Opens the store and every listener, then serves in the background.
  static base::Result<std::unique_ptr<Server>> Start(ServerConfig cfg);
  ~Server();
  // Closes the listeners and every session, and waits for all tasks. Later calls do nothing.
  void Stop();

  std::vector<std::string> UDPAddrs() const;
  std::vector<std::string> TCPAddrs() const;
  std::vector<std::string> RealityAddrs() const;
  size_t Sessions();
  store& Store() { return *db_; }
  const ServerConfig& config() const { return cfg_; }

 private:
  struct entry {
    std::shared_ptr<session::Session> s;
    crypto::Keys keys;
    crypto::Key client{};
  };

  // One session's client, with the lock that its named requests take.
  struct sessionClient {
    std::mutex mu;
    clientState state;
  };

  explicit Server(ServerConfig cfg);
  template <class F>
  void spawn(F&& f);
  void acceptStreams(base::Listener& l);
  void acceptReality(transport::RealityListener& l);
  void admitHandshake(std::shared_ptr<transport::Conn> conn);
  void streamHandshake(std::shared_ptr<transport::Conn> conn);
  void onFirst(std::shared_ptr<transport::Conn> conn, crypto::ServerHandshake& hs,
               const std::vector<uint8_t>& first);
  // Whether the key may connect; listed tells whether it may do more than register.
  bool admit(const crypto::Key& client, bool& listed);
  void serveSession(std::shared_ptr<session::Session> s, std::shared_ptr<sessionClient> client);
  void serveStream(std::shared_ptr<session::Stream> st, std::shared_ptr<sessionClient> client);
  void serveNamed(const std::string& service, const std::shared_ptr<session::Stream>& st,
                  sessionClient& client);

  ServerConfig cfg_;
  destPolicy policy_;
  std::unique_ptr<store> db_;
  std::unique_ptr<namedServices> named_;
  std::unique_ptr<logStore> logs_;
  std::vector<std::unique_ptr<udpListener>> udp_;
  std::vector<base::Listener> tcp_;
  std::vector<std::unique_ptr<transport::RealityListener>> reality_;
  std::atomic<int> pending_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // guards sessions_ and namedAnswersUsed_
  std::map<std::string, size_t> namedAnswersUsed_;  // per service, of cfg_.namedAnswers
  std::map<std::array<uint8_t, 16>, entry> sessions_;
  base::WaitGroup tasks_;
};

}  // namespace halvik::server
