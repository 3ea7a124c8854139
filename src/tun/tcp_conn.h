// The stack's side of one accepted TCP connection as a Stream. lwIP state is touched only on
// the lwIP thread; readers and writers on other threads meet it under the connection's mutex.
// Received data is handed over as lwIP's own buffers (no copy on the lwIP thread) and the
// window is reopened as the reader consumes it; a Write waits until lwIP has taken every byte
// into its send buffer.
//
// Pump hands the connection to a PollStream instead: the lwIP thread then moves the bytes both
// ways itself, woken by lwIP's callbacks and by the stream's readiness, with no thread and no
// buffer of the connection's own (received data stays in lwIP's buffers until the stream takes
// it; the stream's data goes straight into lwIP's send buffer).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/signal.h"
#include "tun/lwip_thread.h"
#include "tun/stream.h"

struct tcp_pcb;
struct pbuf;

namespace halvik::tun {

class tcpConn final : public Stream, public std::enable_shared_from_this<tcpConn> {
 public:
  // Takes over an accepted pcb; on the lwIP thread. The connection keeps itself alive until
  // lwIP is done with the pcb.
  static std::shared_ptr<tcpConn> Attach(lwipThread& lt, tcp_pcb* pcb);
  ~tcpConn() override;

  base::Error Close() override;
  base::Error CloseWrite() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> bytes) override;

  // Relays this connection and st until both directions have ended or one has failed, then
  // closes both, as Pipe does; the caller's thread is free at once. Call instead of Read and
  // Write, from any thread; a connection already gone closes st.
  void Pump(std::shared_ptr<PollStream> st);

  explicit tcpConn(lwipThread& lt) : lt_(lt) {}

 private:
  // lwIP callbacks (lwIP thread).
  static signed char onRecv(void* arg, tcp_pcb* pcb, pbuf* p, signed char err);
  static signed char onSent(void* arg, tcp_pcb* pcb, uint16_t len);
  static signed char onPoll(void* arg, tcp_pcb* pcb);
  static void onErr(void* arg, signed char err);
  // lwIP frees the pcb (on every path, TIME-WAIT expiry included).
  static void onDestroyed(uint8_t id, void* data);
  // Commands (lwIP thread).
  static void cmdFlush(void* obj, uintptr_t);
  static void cmdRelease(void* obj, uintptr_t);
  static void cmdShutdown(void* obj, uintptr_t);
  static void cmdClose(void* obj, uintptr_t);
  static void cmdPump(void* obj, uintptr_t);
  // The pump (lwIP thread).
  void schedulePump();
  void pump();
  bool pumpUp(PollStream& st, base::Error& fail);
  bool pumpDown(PollStream& st, base::Error& fail);
  void closeOnThread();
  bool post(void (*run)(void*, uintptr_t));
  void flush();
  void release();
  void freeBuffers();

  lwipThread& lt_;
  tcp_pcb* pcb_ = nullptr;           // lwIP thread only; null once lwIP is done with it
  std::shared_ptr<tcpConn> self_;    // lwIP thread only

  std::mutex mu_;
  std::deque<pbuf*> rx_;             // received chains, oldest first
  size_t rxOff_ = 0;                 // bytes of rx_.front() already read
  std::vector<pbuf*> consumed_;      // read chains waiting to be freed on the lwIP thread
  size_t unacked_ = 0;               // bytes read but not yet given back to the window
  bool releasePosted_ = false;
  const uint8_t* tx_ = nullptr;      // the blocked writer's bytes not yet in lwIP
  size_t txLen_ = 0;
  bool flushPosted_ = false;
  bool rxEOF_ = false, closed_ = false, wrClosed_ = false;
  base::Error err_;
  base::Signal rxReady_, txReady_;
  std::shared_ptr<PollStream> peer_;  // the pumped stream, until the relay ends
  // Pump state, lwIP thread only: each direction's end passed on, and whether the stream's
  // data waits for room in lwIP's send buffer.
  bool upDone_ = false, downDone_ = false, sndFull_ = false;
  std::atomic<bool> pumpPosted_{false};
};

}  // namespace halvik::tun
