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

#include "base/event.h"
#include "base/socket.h"
#include "base/result.h"
#include "base/waitgroup.h"
#include "crypto/handshake.h"
#include "server/destination.h"
#include "server/log_ingest.h"
#include "server/metrics.h"
#include "server/named.h"
#include "server/relay_sockets.h"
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
  // The handshake time-out: for a connection's first message, and for a new session's first
  // authenticated packet from the client, after which an unconfirmed session is closed.
  static constexpr base::Duration kFirstMessageTimeout = std::chrono::seconds(10);
  // How often the bytes of live sessions are added to their accounts (and at each session's end).
  static constexpr base::Duration kUsageInterval = std::chrono::seconds(60);
  // How often the store is asked for keys revoked since the last look; their live sessions close.
  static constexpr base::Duration kRevocationInterval = std::chrono::seconds(5);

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
  // The address the metrics are served on; empty when they are not.
  const std::string& MetricsAddr() const { return metricsAddr_; }
  const ServerConfig& config() const { return cfg_; }

 private:
  struct sessionClient;
  struct entry {
    std::shared_ptr<session::Session> s;
    std::shared_ptr<sessionClient> account;
    crypto::Keys keys;
    crypto::Key client{};
    base::Time born{};
    bool confirmed = false;  // an authenticated packet from the client has arrived
  };

  // One session's client, with the lock that its named requests take, and its relays'
  // destination sockets.
  struct sessionClient {
    std::mutex mu;
    clientState state;
    relaySockets relays;
    std::atomic<bool> noVolume{false};  // its subscription has carried its volume: relays are refused
    std::string transport;              // of the connection the session began on
    std::mutex usageMu;
    uint64_t countedIn = 0, countedOut = 0;  // the session's bytes already counted, under usageMu
  };

  // Lets one line of a kind through per second under a flood, counting the rest.
  struct logGate {
    std::mutex mu;
    base::Time last{};
    int held = 0;
    void log(const std::string& line);
  };

  explicit Server(ServerConfig cfg);
  // Runs f on a thread of its own, counted in tasks_; false (f not run) when the system has no
  // thread to give.
  template <class F>
  bool spawn(F&& f);
  void acceptStreams(base::Listener& l);
  void acceptReality(transport::RealityListener& l);
  void admitHandshake(std::shared_ptr<transport::Conn> conn, const char* transport);
  void streamHandshake(std::shared_ptr<transport::Conn> conn, const char* transport);
  void onFirst(std::shared_ptr<transport::Conn> conn, crypto::ServerHandshake& hs,
               const std::vector<uint8_t>& first, const char* transport);
  // Whether the key may connect; listed tells whether it may do more than register.
  bool admit(const crypto::Key& client, bool& listed);
  // A place for a new, unconfirmed session of client, within the session caps; false (logged)
  // when there is none. The place goes with the session's entry, or back with release.
  bool reserve(const crypto::Key& client, const std::string& from);
  void releaseLocked(const crypto::Key& client);
  bool startSession(const std::shared_ptr<transport::Conn>& conn, crypto::ServerHandshake& hs,
                    const session::hello& ch, const crypto::Key& clientKey, bool listed,
                    const char* transport);
  // Resets st with code, counted.
  void reset(session::Stream& st, uint64_t code);
  // Marks the sessions whose client has answered as confirmed and closes those that stayed
  // unconfirmed for the handshake time-out.
  void reapUnconfirmed();
  void serveSession(std::shared_ptr<session::Session> s, std::shared_ptr<sessionClient> client);
  // Whether the client's subscription has carried all of its volume.
  bool pastVolume(const crypto::Key& client);
  // Adds what s carried since the last count to its client's account.
  void countUsage(session::Session& s, sessionClient& client);
  void countAllUsage();
  // Closes the live sessions of keys revoked since the last look.
  void closeRevoked();
  void serveStream(std::shared_ptr<session::Stream> st, std::shared_ptr<sessionClient> client);
  void serveNamed(const std::string& service, const std::shared_ptr<session::Stream>& st,
                  sessionClient& client);

  ServerConfig cfg_;
  serverMetrics metrics_;
  std::string metricsAddr_;
  destPolicy policy_;
  std::unique_ptr<store> db_;
  std::unique_ptr<namedServices> named_;
  std::unique_ptr<logStore> logs_;
  std::vector<std::unique_ptr<udpListener>> udp_;
  std::vector<base::Listener> tcp_;
  std::vector<std::unique_ptr<transport::RealityListener>> reality_;
  std::atomic<int> pending_{0};
  std::atomic<bool> stopped_{false};
  base::Event stopping_;
  // Guards sessions_, reserved_, unconfirmed_, unconfirmedByKey_ and namedAnswersUsed_.
  std::mutex mu_;
  std::map<std::string, size_t> namedAnswersUsed_;  // per service, of cfg_.namedAnswers
  std::map<std::array<uint8_t, 16>, entry> sessions_;
  int reserved_ = 0;     // places taken by sessions being set up
  int unconfirmed_ = 0;  // places of unconfirmed sessions, reserved ones included
  std::map<crypto::Key, int> unconfirmedByKey_;
  logGate sessionCapLog_, unconfirmedLog_, perKeyLog_, reapLog_, threadLog_;
  base::WaitGroup tasks_;
  int64_t revokedMark_ = 0;  // the last revocation seen; used by the reaper's thread only
};

}  // namespace halvik::server
