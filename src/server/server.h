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
#include "server/answered_firsts.h"
#include "server/destination.h"
#include "server/log_ingest.h"
#include "server/metrics.h"
#include "server/named.h"
#include "server/relay_loop.h"
#include "server/server_config.h"
#include "server/store.h"
#include "session/session.h"
#include "transport/reality_server.h"

namespace halvik::server {

class udpListener;
class streamGate;

class Server {
 public:
  // TCP connections waiting for their first message or their first packet at once; more are
  // closed.
  static constexpr int kMaxPendingHandshakes = 1024;
  // The same for REALITY connections, which hold their TLS buffers meanwhile.
  static constexpr int kMaxPendingReality = 264;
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
  };
  // A new session that its client has not yet confirmed with an authenticated packet: what
  // its handshake gave and the reply sent, with no session object and no thread of its own.
  struct unconfirmed {
    std::array<uint8_t, 16> id{};
    std::array<uint8_t, 32> secret{};
    crypto::Keys keys;
    std::vector<uint8_t> first, reply;  // the client's first message and the answer sent
    uint64_t window = 0;                // the client's stream window
    crypto::Key client{};
    bool listed = false;
    const char* transport = "";
    base::Time until{};                       // the handshake time-out
    std::shared_ptr<transport::Conn> flow;    // a datagram one, closed when the record expires
    std::mutex mu;                            // held while the session starts; before mu_
    std::shared_ptr<session::Session> s;      // once started, under mu
  };

  // One session's client, with the lock that its named requests take, and its relays.
  struct sessionClient {
    std::mutex mu;
    clientState state;
    std::shared_ptr<relayGroup> relays = std::make_shared<relayGroup>();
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
  // The gate of one stream transport's connections, up to max of them.
  base::Result<std::unique_ptr<streamGate>> startGate(const char* transport, size_t max);
  void acceptStreams(base::Listener& l);
  // Hands each REALITY connection to its gate as it comes: its first message is due within the
  // handshake time-out from then.
  void acceptReality(transport::RealityListener& l);
  // Answers a first message. A new session's record is returned (the caller waits for the
  // client's first packet on conn); otherwise conn has been closed or joined to its session.
  std::shared_ptr<unconfirmed> onFirst(std::shared_ptr<transport::Conn> conn, crypto::ServerHandshake& hs,
                                       const std::vector<uint8_t>& first, const char* transport);
  // A datagram from a new session's flow: the repeated first message gets the reply again;
  // the first packet that opens with the session's keys starts the session with the flow as
  // its path (true: the flow's datagrams go to it from now on).
  bool screenDatagram(const std::shared_ptr<unconfirmed>& u, std::span<const uint8_t> datagram);
  // The first packet on a new session's stream connection: starts the session with conn as
  // its path and that packet as the path's first when it opens; otherwise closes conn.
  void takeStream(const std::shared_ptr<unconfirmed>& u, std::shared_ptr<transport::Conn> conn,
                  transport::Bytes packet);
  // Whether the key may connect; listed tells whether it may do more than register.
  bool admit(const crypto::Key& client, bool& listed);
  // A place for a new, unconfirmed session of client with the first message first, within the
  // session caps; the reason (logged) when there is none: "replayed" for a copy of a first
  // message answered lately, "session_limit" past a cap. The place goes with the record, or
  // back with releaseLocked.
  const char* reserve(const crypto::Key& client, const std::string& from, std::span<const uint8_t> first);
  void releaseLocked(const crypto::Key& client);
  // Replies to a new session's first message and keeps the session as an unconfirmed record,
  // in a place taken by reserve; none (the place given back) when the reply fails.
  std::shared_ptr<unconfirmed> replyNew(const std::shared_ptr<transport::Conn>& conn, crypto::ServerHandshake& hs,
                                        const std::vector<uint8_t>& first, const session::hello& ch,
                                        const crypto::Key& clientKey, bool listed, const char* transport);
  // The session of a confirmed record, started on the first call; none when the record has
  // expired or the session could not start.
  std::shared_ptr<session::Session> confirm(const std::shared_ptr<unconfirmed>& u);
  // Adds the connection of u that confirmed it as its session's first path.
  void addFirstPath(const std::shared_ptr<session::Session>& s, std::shared_ptr<transport::Conn> conn,
                    const unconfirmed& u);
  // Resets st with code, counted.
  void reset(session::Stream& st, uint64_t code);
  // Drops the records that stayed unconfirmed for the handshake time-out.
  void reapUnconfirmed();
  // Drops u, whose connection was closed before it confirmed the session.
  void dropUnconfirmed(const std::shared_ptr<unconfirmed>& u);
  void logExpired(const unconfirmed& u);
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
  std::unique_ptr<streamGate> gate_, realityGate_;
  std::unique_ptr<relayLoop> relays_;  // every TCP relay, stopped once the sessions have ended
  std::atomic<bool> stopped_{false};
  base::Event stopping_;
  // Guards sessions_, waiting_, reserved_, unconfirmed_, unconfirmedByKey_, answered_ and
  // namedAnswersUsed_.
  std::mutex mu_;
  std::map<std::string, size_t> namedAnswersUsed_;  // per service, of cfg_.namedAnswers
  std::map<std::array<uint8_t, 16>, entry> sessions_;
  std::map<std::array<uint8_t, 16>, std::shared_ptr<unconfirmed>> waiting_;
  int reserved_ = 0;     // places taken by records and sessions being set up
  int unconfirmed_ = 0;  // places of unconfirmed records, reserved ones included
  std::map<crypto::Key, int> unconfirmedByKey_;
  answeredFirsts answered_;  // under mu_
  logGate sessionCapLog_, unconfirmedLog_, perKeyLog_, reapLog_, threadLog_, replayLog_;
  base::WaitGroup tasks_;
  int64_t revokedMark_ = 0;  // the last revocation seen; used by the reaper's thread only
};

}  // namespace halvik::server
