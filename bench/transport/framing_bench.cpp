// Packet conns against plain blocking socket loops with the same packet sizes, one loopback
// connection pair each: 1,350-byte datagrams over UDP and 16,448-byte framed packets over TCP.
// A reader thread drains the receiving end; rates count the bytes that arrived, and
// cpu_ns_per_packet the CPU time of both threads together (steadier than rates on a busy machine).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/socket.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

constexpr size_t kUDPPacket = 1350;

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void report(benchmark::State& state, uint64_t received, double cpuStart) {
  state.SetItemsProcessed(state.iterations());
  state.counters["recv_bytes_per_s"] = benchmark::Counter(double(received), benchmark::Counter::kIsRate);
  state.counters["cpu_ns_per_packet"] = (processCPUSeconds() - cpuStart) * 1e9 / double(state.iterations());
}
constexpr size_t kTCPPacket = 16448;

// Two connected blocking sockets of the given type on 127.0.0.1 (no framework involved).
std::pair<int, int> plainPair(int type) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int srv = ::socket(AF_INET, type, 0);
  ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  int cli = ::socket(AF_INET, type, 0);
  int buf = 4 << 20, one = 1;
  if (type == SOCK_STREAM) {
    ::listen(srv, 1);
    ::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int acc = ::accept(srv, nullptr, nullptr);
    ::close(srv);
    setsockopt(cli, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return {cli, acc};
  }
  ::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  sockaddr_in c{};
  getsockname(cli, reinterpret_cast<sockaddr*>(&c), &len);
  ::connect(srv, reinterpret_cast<sockaddr*>(&c), sizeof(c));
  for (int fd : {cli, srv}) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  }
  return {cli, srv};
}

// Runs the benchmark loop with send() per packet and a recv() drain thread.
void plainLoop(benchmark::State& state, int type, size_t size) {
  auto [cli, srv] = plainPair(type);
  timeval limit{1, 0};  // a reader whose end marker was lost stops after a quiet second
  setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::atomic<uint64_t> received{0};
  double cpuStart = processCPUSeconds();
  std::thread reader([&, srv = srv] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = ::recv(srv, buf.data(), type == SOCK_STREAM ? buf.size() : 2048, 0);
      if (n <= 0 || (type == SOCK_DGRAM && n == 1)) break;  // a 1-byte datagram ends the run
      received += uint64_t(n);
    }
  });
  // Over TCP the plain loop sends the same 2-byte prefix and payload in one call.
  std::vector<uint8_t> pkt(size + (type == SOCK_STREAM ? 2 : 0), 0x5a);
  for (auto _ : state) ::send(cli, pkt.data(), pkt.size(), 0);
  if (type == SOCK_STREAM) {
    ::shutdown(cli, SHUT_WR);
  } else {
    uint8_t end = 0;
    for (int i = 0; i < 10; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::send(cli, &end, 1, 0);
    }
  }
  reader.join();
  report(state, received.load(), cpuStart);
  ::close(cli);
  ::close(srv);
}

// The same with a Conn on both ends.
void connLoop(benchmark::State& state, std::unique_ptr<Conn> writer, std::unique_ptr<Conn> reader,
              size_t size) {
  std::atomic<uint64_t> received{0};
  double cpuStart = processCPUSeconds();
  std::thread drain([&] {
    for (;;) {
      auto p = reader->ReadPacket();
      if (!p || p->size() == 1) break;  // a 1-byte packet ends the run
      received += p->size();
    }
  });
  Bytes pkt(size, 0x5a);
  for (auto _ : state) (void)writer->WritePacket(pkt);
  for (int i = 0; i < 10; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)writer->WritePacket(Bytes{0});
  }
  (void)reader->SetDeadline(base::Now() + std::chrono::seconds(1));  // in case every marker was lost
  drain.join();
  report(state, received.load(), cpuStart);
}

void BM_UDP_Plain(benchmark::State& state) { plainLoop(state, SOCK_DGRAM, kUDPPacket); }
void BM_TCP_Plain(benchmark::State& state) { plainLoop(state, SOCK_STREAM, kTCPPacket); }

void BM_UDP_Conn(benchmark::State& state) {
  // Two free ports, held together so that they differ, then a conn on each aimed at the other.
  auto hold1 = base::ListenUDP("127.0.0.1:0");
  auto hold2 = base::ListenUDP("127.0.0.1:0");
  std::string ra = hold1->LocalAddr(), wa = hold2->LocalAddr();
  (void)hold1->Close();
  (void)hold2->Close();
  base::DialOptions wo, ro;
  wo.local = wa;
  ro.local = ra;
  auto w = base::DialUDP(base::Context::Background(), ra, wo);
  auto r = base::DialUDP(base::Context::Background(), wa, ro);
  if (!w || !r) {
    state.SkipWithError("udp pair");
    return;
  }
  for (base::Socket* s : {&*w, &*r}) {
    (void)s->SetReadBuffer(4 << 20);
    (void)s->SetWriteBuffer(4 << 20);
  }
  connLoop(state, NewUDPConn(std::move(*w)), NewUDPConn(std::move(*r)), kUDPPacket);
}

void BM_TCP_Conn(benchmark::State& state) {
  auto l = base::ListenTCP("127.0.0.1:0");
  TCP t;
  t.Addr = l->Addr();
  auto w = t.Dial(base::Context::Background());
  auto r = l->Accept();
  if (!w || !r) {
    state.SkipWithError("tcp pair");
    return;
  }
  connLoop(state, std::move(*w), NewTCPConn(std::move(*r)), kTCPPacket);
}

BENCHMARK(BM_UDP_Plain)->UseRealTime();
BENCHMARK(BM_UDP_Conn)->UseRealTime();
BENCHMARK(BM_TCP_Plain)->UseRealTime();
BENCHMARK(BM_TCP_Conn)->UseRealTime();

}  // namespace
}  // namespace halvik::transport

BENCHMARK_MAIN();
