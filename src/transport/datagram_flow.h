// One peer of a shared, unconnected UDP socket as a packet connection: the socket's reader
// hands the peer's datagrams to Deliver, ReadPacket takes them in order, and WritePacket sends
// straight to the peer. A flow may move onto a socket of its own, connected to the peer, which
// it then reads and writes itself. Datagram kind, MaxPacketSize 1,350.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/socket.h"
#include "transport/coalesced_reader.h"
#include "transport/segmented_writer.h"
#include "transport/transport.h"

namespace halvik::transport {

class DatagramFlow final : public Conn {
 public:
  // sock must outlive the flow. queued: datagrams held for ReadPacket before more are dropped.
  // onClose runs once, in the first Close, before the own socket closes. local: the address of
  // this host that the peer sent to, which writes on sock leave from (see
  // base::DatagramSlot::to); empty leaves the choice to the system.
  DatagramFlow(base::Socket& sock, base::SockAddr peer, size_t queued,
               std::function<void(DatagramFlow*)> onClose = {}, base::SockAddr local = {});

  // Queues a copy of one datagram for ReadPacket; false when it was dropped (queue full, or
  // the flow closed).
  bool Deliver(std::span<const uint8_t> datagram);
  // Queues copies of the datagrams in order with one wake-up of the reader; returns how many
  // were queued (the rest are dropped).
  size_t DeliverAll(std::span<const std::span<const uint8_t>> datagrams);

  // Moves the flow onto own, a UDP socket connected to the peer (see base::ConnectUDPShared),
  // which may hand over datagrams coalesced (base::Socket::SetReceiveCoalescing):
  // ReadPacket takes what is still queued and then reads own, writes go out on own. False (own
  // closed) when the flow is closed or has a socket already.
  bool UseSocket(base::Socket own);
  bool HasSocket() const { return direct_.load(std::memory_order_acquire); }

  // Ends ReadPacket once the queued datagrams are taken; writes fail from now on. A second
  // Close returns ErrClosed.
  base::Error Close() override;
  Kind kind() const override { return Kind::Datagram; }
  int MaxPacketSize() const override { return 1350; }
  base::Result<Bytes> ReadPacket() override;
  // Hands p's storage back for later datagrams in exchange for the next one's.
  base::Error ReadPacketInto(Bytes& p) override;
  // Queued datagrams come in scratch, those of the flow's own socket straight from its reader.
  base::Error ReadPacketView(Bytes& scratch, std::span<const uint8_t>& p) override;
  bool Buffered() const override;
  bool OnReadWait(std::function<void()> f) override {
    readWait_ = std::move(f);
    return true;
  }
  std::string RemoteAddr() const override { return peerText_; }
  base::Error SetDeadline(base::Time t) override;
  base::Error WritePacket(std::span<const uint8_t> p) override;
  // One system call for the run (at most Socket::kMaxBatch datagrams per call), or on a socket
  // of its own one segmented send per run of equal sizes.
  base::Error WritePackets(std::span<const std::span<const uint8_t>> ps) override;

 private:
  // A buffer holding a copy of d, reusing a spare one's storage; spareMu_ held.
  Bytes copyLocked(std::span<const uint8_t> d);
  // The next queued datagram, waiting for it unless the flow has its own socket. Empty at the
  // deadline, once closed, or (own socket) when nothing is queued.
  std::optional<Bytes> pop();
  void spare(Bytes&& b);
  // The next datagram of own_ (or one still queued, in scratch) as ReadPacketView gives it.
  base::Error readOwn(Bytes& scratch, std::span<const uint8_t>& p);

  static constexpr size_t kSpares = 64;
  static constexpr size_t kReadBuffer = 2048;
  base::Socket& sock_;
  const base::SockAddr peer_;
  const base::SockAddr local_;
  const std::string peerText_;
  const std::function<void(DatagramFlow*)> onClose_;
  // Queued datagrams; an empty item tells a waiting reader that the flow has its own socket.
  base::Queue<std::optional<Bytes>> in_;
  std::mutex spareMu_;
  std::vector<Bytes> spare_;  // storage of datagrams already read, for the next ones
  std::atomic<bool> closed_{false};
  std::atomic<bool> direct_{false};  // own_ is set
  std::mutex mu_;
  base::Time deadline_{};  // guarded by mu_
  base::Socket own_;       // set once, under mu_, before direct_
  base::Time movedAt_{};   // guarded by mu_: when own_ was set
  bool restored_ = false;  // guarded by mu_: own_'s read deadline is deadline_ again
  static constexpr base::Duration kStragglerWindow = std::chrono::seconds(1);
  static constexpr base::Duration kStragglerSlice = std::chrono::milliseconds(5);
  SegmentedWriter writer_;  // own_'s, used by the one writer
  CoalescedReader ownReader_{kReadBuffer};  // own_'s, used by the one reader
  std::function<void()> readWait_;          // the reader's
};

}  // namespace halvik::transport
