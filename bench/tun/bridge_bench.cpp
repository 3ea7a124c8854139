// The bridge on a real TUN device (root): TCP throughput from a kernel socket in a namespace
// through TUN, lwIP and a relay to a local sink, against the same transfer over plain
// loopback; heap allocations per packet on that path; 1,000 concurrent connections (time to
// open them, memory and threads per connection).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../../tests/e2e/tun/netns.h"
#include "base/context.h"
#include "base/socket.h"
#include "tun/stack.h"

// Every heap allocation of the process is counted.
static std::atomic<uint64_t> allocations{0};
// glibc's own entry points. The replacements below must call these, since calling malloc from
// inside malloc would recurse without end.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Replaces malloc for the whole process, so operator new is counted too where it allocates through
// malloc. It can run before main; the counter is constant-initialised and ready by then. Relaxed
// order is enough because only the total matters.
extern "C" void* malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
// Counts one per call, even when the block is resized in place.
extern "C" void* realloc(void* p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace halvik::tun {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTransfer = 256 << 20;
constexpr int kConns = 1000;

// statm reports pages, total size first and resident second. With 4,096-byte pages, 2,500 resident
// pages come to 10,240,000 bytes.
long residentBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * ::sysconf(_SC_PAGESIZE);
}

// The kernel keeps one directory per live thread here, the calling thread included.
int taskCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
  return n;
}

// Local services: a sink that reads to the end and then closes, and a holder that keeps every
// connection open.
struct Services {
  // Port 0 lets the system pick a free port; port() reads it back from the listener.
  base::Listener sink = std::move(*base::ListenTCP("127.0.0.1:0"));
  base::Listener holder = std::move(*base::ListenTCP("127.0.0.1:0"));
  std::mutex mu;
  std::vector<base::Socket> held;
  std::vector<std::thread> threads;

  Services() {
    threads.emplace_back([this] {
      for (;;) {
        auto c = sink.Accept();
        if (!c) return;
        // Each sink connection gets a detached thread that touches nothing but its own socket and
        // buffer. The close after the read loop is the signal transfer() waits for.
        std::thread([s = std::make_shared<base::Socket>(std::move(*c))] {
          std::vector<uint8_t> buf(1 << 16);
          while (s->Read(buf)) {
          }
          s->Close();
        }).detach();
      }
    });
    threads.emplace_back([this] {
      for (;;) {
        // Accepts without holding mu, so heldCount() is not blocked while no client is arriving.
        // Held connections get no thread of their own, which keeps them out of threads_per_conn.
        auto c = holder.Accept();
        if (!c) return;
        std::lock_guard lock(mu);
        held.push_back(std::move(*c));
      }
    });
  }
  size_t heldCount() {
    std::lock_guard lock(mu);
    return held.size();
  }
  void dropHeld() {
    std::lock_guard lock(mu);
    held.clear();
  }
  // Searches from the right for the last colon, so an address ending in ":40123" yields 40123.
  static uint16_t port(const base::Listener& l) {
    std::string a = l.Addr();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
};

struct Bench {
  Services svc;
  netns::TunNamespace ns{"hvkbn"};
  // Stays null when the namespace or Start fails; ready() turns that into a skipped benchmark.
  std::unique_ptr<Stack> stack;

  Bench() {
    if (ns.error()) return;
    Config cfg;
    // Keeps only the port of the requested destination and dials it on loopback, so whatever host
    // the benchmarks name, the relay ends at a listener in Services.
    cfg.Dial = [](const std::string& d) -> base::Result<StreamPtr> {
      auto s = base::DialTCP(base::Context::Background(), "127.0.0.1:" + d.substr(d.rfind(':') + 1));
      if (!s) return s.error();
      return SocketStream(std::move(*s));
    };
    auto s = Start(ns.tun(), cfg);
    if (s) stack = std::move(*s);
  }
  // Totals both directions as the device has counted them so far, so callers subtract two
  // readings. It runs shell commands, which themselves allocate.
  uint64_t tunPackets() {
    uint64_t total = 0;
    for (const char* dir : {"rx_packets", "tx_packets"})
      total += std::stoull(netns::sh(ns.Exec("cat /sys/class/net/" + ns.device() + "/statistics/" + dir)));
    return total;
  }
};

// Never destroyed: the accept threads in Services use its members and are not joined, and
// destroying a joinable std::thread terminates the process.
Bench* bench() {
  static Bench* b = new Bench();  // lives until the process ends
  return b;
}

// Sends kTransfer bytes to addr, ends the direction and waits for the sink's close.
bool transfer(const std::string& addr) {
  auto s = base::DialTCP(base::Context::Background(), addr, {.timeout = 5s});
  if (!s) return false;
  static const std::vector<uint8_t> chunk(1 << 16, 0x5a);
  // 268,435,456 / 65,536 gives 4,096 writes.
  for (size_t sent = 0; sent < kTransfer; sent += chunk.size())
    if (s->Write(chunk)) return false;
  // Ends only the sending direction. The sink then reads to the end and closes, which arrives here
  // as end of stream.
  s->CloseWrite();
  uint8_t b;
  s->SetReadDeadline(base::Now() + 30s);
  auto end = s->Read(std::span<uint8_t>(&b, 1));
  // Only a clean end of stream counts as success; a timeout, a reset or an unexpected byte is a
  // failure. Waiting for it makes the timing include the sink's reading and not just the handing
  // over of data to the kernel.
  return !end && base::Is(end.error(), base::ErrEOF);
}

bool ready(benchmark::State& state) {
  // Tested before the first bench() call, so where namespaces are unavailable no set-up is
  // attempted. Otherwise set-up happens here, ahead of the timed loops.
  if (std::string why = netns::unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return false;
  }
  if (bench()->ns.error() || !bench()->stack) {
    state.SkipWithError("bridge set-up failed");
    return false;
  }
  return true;
}

void BM_TCPLoopback(benchmark::State& state) {
  if (!ready(state)) return;
  std::string addr = "127.0.0.1:" + std::to_string(Services::port(bench()->svc.sink));
  for (auto _ : state)
    if (!transfer(addr)) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_TCPThroughBridge(benchmark::State& state) {
  if (!ready(state)) return;
  std::string addr = "198.51.100.30:" + std::to_string(Services::port(bench()->svc.sink));
  uint64_t packets0 = bench()->tunPackets();
  // Read after tunPackets(), and read again below before the second tunPackets(), so the
  // allocations of its shell commands stay out of the difference.
  uint64_t allocs0 = allocations.load();
  for (auto _ : state) {
    bool ok = false;
    // The socket has to be created inside the namespace for its traffic to enter the TUN device.
    bench()->ns.Run([&] { ok = transfer(addr); });
    if (!ok) state.SkipWithError("transfer failed");
  }
  uint64_t allocs = allocations.load() - allocs0;
  uint64_t packets = bench()->tunPackets() - packets0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  state.counters["packets"] = static_cast<double>(packets);
  // The count is process-wide: client, bridge, relay and sink all contribute to it.
  state.counters["allocs_per_packet"] = packets ? static_cast<double>(allocs) / packets : 0;
}

void BM_ThousandConnections(benchmark::State& state) {
  if (!ready(state)) return;
  Bench& b = *bench();
  std::string addr = "198.51.100.31:" + std::to_string(Services::port(b.svc.holder));
  for (auto _ : state) {
    long rss0 = residentBytes();
    int tasks0 = taskCount();
    auto start = base::Now();
    // Ten threads open 100 connections each. Each appends only to its own inner vector, so no lock
    // is needed, but the outer vector must not be resized while they run.
    std::vector<std::vector<base::Socket>> clients(10);
    std::vector<std::thread> openers;
    for (auto& mine : clients)
      openers.emplace_back([&] {
        b.ns.Run([&] {
          for (int i = 0; i < kConns / 10; ++i) {
            auto s = base::DialTCP(base::Context::Background(), addr, {.timeout = 10s});
            if (s) mine.push_back(std::move(*s));
          }
        });
      });
    // Joining shows only that the clients are done dialing; the loop below then waits for the
    // holder to accept them all, up to 30 seconds from the start.
    for (auto& t : openers) t.join();
    while (b.svc.heldCount() < kConns && base::Now() - start < 30s) std::this_thread::sleep_for(1ms);
    double openMs = std::chrono::duration<double, std::milli>(base::Now() - start).count();
    state.counters["open_ms"] = openMs;
    state.counters["held"] = static_cast<double>(b.svc.heldCount());
    // Measured while everything is open, so it covers client and holder sockets as well as the
    // bridge. The divisor is kConns even if some dials failed; the held counter shows that case.
    state.counters["rss_per_conn_bytes"] = static_cast<double>(residentBytes() - rss0) / kConns;
    // The opener threads are already joined and do not count. Going from 8 threads to 2,008 would
    // give 2 per connection.
    state.counters["threads_per_conn"] = static_cast<double>(taskCount() - tasks0) / kConns;
    // Closes both ends, then waits for the thread count to settle. This teardown is part of the
    // iteration's time, so open_ms is the figure for opening.
    clients.clear();
    b.svc.dropHeld();
    while (taskCount() > tasks0 + 2 && base::Now() - start < 60s) std::this_thread::sleep_for(5ms);
  }
}

BENCHMARK(BM_TCPLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TCPThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Counters are assigned, not summed, so with more iterations only the last one's values would
// remain.
BENCHMARK(BM_ThousandConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace halvik::tun

BENCHMARK_MAIN();
