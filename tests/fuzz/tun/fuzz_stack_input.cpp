// Packets from the machine into the running bridge: lwIP with our changes, the SYN and UDP
// hooks and the echo proxy. After each input a marker datagram to a fresh flow is sent; its
// Dial shows that the stack has processed the input before the next one comes, and the input
// ends once the flow threads it started have ended, so that the leak check after each input
// never runs while a flow is half way through its work.
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/queue.h"
#include "base/signal.h"
#include "tun/checksum.h"
#include "tun/stack.h"

namespace {

using Bytes = std::vector<uint8_t>;

class queueDevice final : public halvik::tun::Device {
 public:
  halvik::base::Queue<Bytes> in{64};
  halvik::base::Error Close() override {
    in.Close();
    return {};
  }
  halvik::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto p = in.Pop();
    if (!p) return halvik::base::ErrClosed;
    size_t n = std::min(buf.size(), p->size());
    if (n > 0) std::memcpy(buf.data(), p->data(), n);  // an empty packet has no data pointer
    return n;
  }
  halvik::base::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  // As a device that segments TCP itself: inputs up to an IP packet's length reach the stack
  // whole, and the stack's connections use large segments.
  size_t MaxPacket() const override { return 65535; }
};

// A UDP datagram from 10.7.0.2:port to 192.0.2.250:9 with valid checksums.
Bytes marker(uint16_t port) {
  Bytes p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 7, 0, 2}, dst[4] = {192, 0, 2, 250};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint16_t c = halvik::tun::InternetChecksum(std::span<const uint8_t>(p.data(), 20));
  p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  p[20] = static_cast<uint8_t>(port >> 8), p[21] = static_cast<uint8_t>(port);
  p[23] = 9;
  p[25] = 8;  // UDP length; checksum 0 (none) is valid for IPv4
  return p;
}

// Threads of this process, from /proc/self/status.
int threadCount() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

struct Bridge {
  std::shared_ptr<queueDevice> dev = std::make_shared<queueDevice>();
  halvik::base::Signal markerSeen;
  std::unique_ptr<halvik::tun::Stack> stack;
  uint16_t port = 1;

  Bridge() {
    halvik::tun::Config cfg;
    cfg.Dial = [this](const std::string& d) -> halvik::base::Result<halvik::tun::StreamPtr> {
      if (d == "udp:192.0.2.250:9") markerSeen.Put();
      return halvik::base::New("no session");
    };
    cfg.NoIPv6 = [] { return false; };
    stack = std::move(*halvik::tun::Start(dev, cfg));
    idleThreads = threadCount();
  }
  int idleThreads = -1;  // the read loop, the lwIP thread and this one
};

}  // namespace

// lwIP's IPv6 reassembly keeps the link to a datagram's next fragment in a packed struct at an
// unaligned address; the leak checker must look there too, or it takes queued fragments for
// leaks.
extern "C" const char* __lsan_default_options() { return "use_unaligned=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge* b = new Bridge();  // one stack per process, for all inputs
  b->dev->in.Push(Bytes(data, data + size));
  b->port = static_cast<uint16_t>(b->port % 60000 + 1);
  b->dev->in.Push(marker(b->port));
  b->markerSeen.Wait();
  // A thread that outlives its input by seconds is one the stack keeps: it becomes part of the
  // baseline.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int n;
  while ((n = threadCount()) > b->idleThreads) {
    if (std::chrono::steady_clock::now() > giveUp) {
      b->idleThreads = n;
      break;
    }
    sched_yield();
  }
  return 0;
}
