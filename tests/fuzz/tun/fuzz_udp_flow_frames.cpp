// A server's bytes on a UDP flow's stream, in pieces of any size: the flow cuts them into
// datagrams for the machine, and a stream that ends anywhere ends the flow. The first input byte
// sets the piece size; each input gets a flow of its own, and the input is done once that flow
// has ended.
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/queue.h"
#include "tun/checksum.h"
#include "tun/stack.h"

namespace {

using Bytes = std::vector<uint8_t>;

class sinkDevice final : public halvik::tun::Device {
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
    std::memcpy(buf.data(), p->data(), n);
    return n;
  }
  halvik::base::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
};

// The server's end: the test gives it bytes and the end; the flow reads them by readiness.
class givenStream final : public halvik::tun::PollStream {
 public:
  void give(std::span<const uint8_t> b, bool end) {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      in_.insert(in_.end(), b.begin(), b.end());
      ended_ = end;
      hook = hook_;
    }
    if (hook) hook();
  }
  halvik::base::Error Close() override { return {}; }
  halvik::base::Error CloseWrite() override { return {}; }
  halvik::base::Result<size_t> Read(std::span<uint8_t>) override { return halvik::base::ErrClosed; }
  halvik::base::Error Write(std::span<const uint8_t>) override { return {}; }
  halvik::base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (in_.empty()) {
      if (ended_) return halvik::base::ErrEOF;
      return size_t{0};
    }
    size_t n = std::min(buf.size(), in_.size());
    std::memcpy(buf.data(), in_.data(), n);
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
    return n;
  }
  halvik::base::Result<size_t> TryWrite(std::span<const uint8_t> b) override { return b.size(); }
  void OnReady(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    hook_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  Bytes in_;
  bool ended_ = false;
  std::function<void()> hook_;
};

// A UDP datagram from 10.7.0.2:port to 192.0.2.250:9 with valid checksums.
Bytes datagram(uint16_t port) {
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
  p[25] = 8;
  return p;
}

struct bridge {
  std::shared_ptr<sinkDevice> dev = std::make_shared<sinkDevice>();
  halvik::base::Queue<std::shared_ptr<givenStream>> dialed{4};
  std::unique_ptr<halvik::tun::Stack> stack;
  uint16_t port = 1;

  bridge() {
    halvik::tun::Config cfg;
    cfg.Dial = [this](const std::string&) -> halvik::base::Result<halvik::tun::StreamPtr> {
      auto st = std::make_shared<givenStream>();
      dialed.Push(st);
      return halvik::tun::StreamPtr(st);
    };
    stack = std::move(*halvik::tun::Start(dev, cfg));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bridge* b = new bridge();  // one stack per process, for all inputs
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} * 7 + 1;
  b->port = static_cast<uint16_t>(b->port % 60000 + 1);
  b->dev->in.Push(datagram(b->port));
  auto st = b->dialed.Pop();
  if (!st) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  do {
    size_t k = std::min(piece, rest.size());
    (*st)->give(rest.first(k), k == rest.size());
    rest = rest.subspan(k);
  } while (!rest.empty());
  while (b->stack->UDP().Flows > 0) sched_yield();
  return 0;
}
