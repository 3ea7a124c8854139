// One peer of a shared, unconnected UDP socket as a packet connection: the socket's reader
// hands the peer's datagrams to Deliver, ReadPacket takes them in order, and WritePacket sends
// straight to the peer. Datagram kind, MaxPacketSize 1,350.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "base/queue.h"
#include "base/socket.h"
#include "transport/transport.h"

namespace halvik::transport {

class DatagramFlow final : public Conn {
 public:
  // sock must outlive the flow. queued: datagrams held for ReadPacket before more are dropped.
  // onClose runs once, in the first Close.
  DatagramFlow(base::Socket& sock, base::SockAddr peer, size_t queued,
               std::function<void(DatagramFlow*)> onClose = {});

  // Queues a copy of one datagram for ReadPacket; false when it was dropped (queue full, or
  // the flow closed).
  bool Deliver(std::span<const uint8_t> datagram);
  // Queues copies of the datagrams in order with one wake-up of the reader; returns how many
  // were queued (the rest are dropped).
  size_t DeliverAll(std::span<const std::span<const uint8_t>> datagrams);

  // Ends ReadPacket once the queued datagrams are taken; writes fail from now on. A second
  // Close returns ErrClosed.
  base::Error Close() override;
  Kind kind() const override { return Kind::Datagram; }
  int MaxPacketSize() const override { return 1350; }
  base::Result<Bytes> ReadPacket() override;
  // Hands p's storage back for later datagrams in exchange for the next one's.
  base::Error ReadPacketInto(Bytes& p) override;
  std::string RemoteAddr() const override { return peerText_; }
  base::Error SetDeadline(base::Time t) override;
  base::Error WritePacket(std::span<const uint8_t> p) override;
  // One system call for the run (at most Socket::kMaxBatch datagrams per call).
  base::Error WritePackets(std::span<const std::span<const uint8_t>> ps) override;

 private:
  // A buffer holding a copy of d, reusing a spare one's storage; spareMu_ held.
  Bytes copyLocked(std::span<const uint8_t> d);
  std::optional<Bytes> pop();

  base::Socket& sock_;
  const base::SockAddr peer_;
  const std::string peerText_;
  const std::function<void(DatagramFlow*)> onClose_;
  base::Queue<Bytes> in_;
  static constexpr size_t kSpares = 64;
  std::mutex spareMu_;
  std::vector<Bytes> spare_;  // storage of datagrams already read, for the next ones
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  base::Time deadline_{};  // guarded by mu_
};

}  // namespace halvik::transport
