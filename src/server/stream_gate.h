// Stream connections before their session is confirmed, all served by one thread that waits on
// one poller: it reads each connection's first handshake message and, for a new session, the
// client's first packet after the reply, so that a connection holds no thread of its own until
// its client has proved its keys. Each read takes only the bytes of the packet being read; what
// follows stays in the connection for its later reader.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/poller.h"
#include "base/result.h"
#include "base/socket.h"
#include "base/time.h"
#include "crypto/handshake.h"
#include "server/frame_assembler.h"
#include "transport/ready_reader.h"
#include "transport/transport.h"

namespace halvik::server {

class streamGate {
 public:
  // What comes after a first message: the connection waits for one more packet until `until`,
  // and `take` gets it (and with it the connection, to keep or close); `drop` runs instead when
  // the gate closes the connection first (the time is up, the client closed or sent junk).
  struct followUp {
    std::function<void(transport::Bytes packet)> take;
    std::function<void()> drop;
    base::Time until{};
  };
  // Called on the gate's thread with each connection's first message once it opened as a
  // handshake. The gate forgets the connection unless a follow-up is returned; the callee then
  // keeps or has closed it.
  using onFirst = std::function<std::optional<followUp>(std::shared_ptr<transport::Conn> conn,
                                                        crypto::ServerHandshake& hs,
                                                        const std::vector<uint8_t>& first)>;

  static constexpr size_t kMaxFirstMessage = 4096;  // above any first handshake message
  static constexpr size_t kMaxPacket = 16448;       // the stream framing's largest packet

  // max: connections held at once; more are closed as they come.
  static base::Result<std::unique_ptr<streamGate>> Start(const crypto::KeyPair& key, base::Duration firstTimeout,
                                                         size_t max, onFirst f);
  ~streamGate();
  // Takes a TCP connection just accepted; its first message is due within the first time-out.
  void add(base::Socket s);
  // Takes conn, whose bytes the gate reads through reader until it hands conn on; its first
  // message is due by until.
  void add(std::shared_ptr<transport::Conn> conn, transport::ReadyReader& reader, base::Time until);
  // Closes every connection held and ends the thread. Later calls do nothing.
  void Close();
  size_t held();

 private:
  struct conn {
    std::shared_ptr<transport::Conn> c;
    transport::ReadyReader* reader = nullptr;         // c's bytes
    std::unique_ptr<transport::ReadyReader> ownReader;  // reader, when the gate made it
    int fd = -1;                                        // watched by the poller while >= 0
    frameAssembler frame{kMaxFirstMessage};             // the packet being read
    base::Time until{};
    std::function<void(transport::Bytes)> take;  // set once the first message is in
    std::function<void()> drop;                  // with take
  };
  streamGate(const crypto::KeyPair& key, base::Duration firstTimeout, size_t max, onFirst f,
             std::unique_ptr<base::Poller> poller)
      : key_(key), firstTimeout_(firstTimeout), max_(max), onFirst_(std::move(f)), poller_(std::move(poller)) {}
  void enqueue(conn c);
  void loop();
  // Watches c for its next bytes; false (c closed) when the poller refuses it.
  bool watch(conn& c, uint64_t key);
  void unwatch(conn& c);
  // Stops watching c and closes its connection; c is done with.
  void shut(conn& c);
  // Reads what is there of c's current packet, readable telling whether the poller reported it
  // so; false when c is done with (taken or closed).
  bool readSome(conn& c, uint64_t key, bool readable);
  // c's packet is complete; false when c is done with.
  bool complete(conn& c, uint64_t key);

  const crypto::KeyPair key_;
  const base::Duration firstTimeout_;
  const size_t max_;
  const onFirst onFirst_;
  const std::unique_ptr<base::Poller> poller_;  // the loop's; other threads only Wake it
  std::mutex mu_;
  std::vector<conn> incoming_;  // guarded by mu_: added, not yet seen by the loop
  size_t count_ = 0;            // guarded by mu_: held connections, incoming ones included
  bool closed_ = false;         // guarded by mu_
  std::thread thread_;
};

}  // namespace halvik::server
