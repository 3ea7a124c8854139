#include "tun/pipe.h"

#include <array>
#include <mutex>
#include <thread>

#include "tun/spawn.h"

namespace halvik::tun {
namespace {

constexpr size_t kChunk = 32768;

// Copies from until it ends; false when the copy ended with an error rather than a clean EOF.
bool copyStream(Stream& from, Stream& to, uint64_t& count) {
  std::array<uint8_t, kChunk> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return base::Is(n.error(), base::ErrEOF);
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) return false;
    count += *n;
  }
}

}  // namespace

std::pair<uint64_t, uint64_t> Pipe(Stream& a, Stream& b) {
  std::once_flag closed;
  auto closeBoth = [&] {
    std::call_once(closed, [&] {
      a.Close();
      b.Close();
    });
  };
  uint64_t ab = 0, ba = 0;
  // b to a on a thread of its own, a to b on this one.
  std::thread back;
  bool started = startThread(back, [&] {
    if (!copyStream(b, a, ba)) closeBoth();
    a.CloseWrite();
  });
  if (!started) {
    closeBoth();
    return {0, 0};
  }
  if (!copyStream(a, b, ab)) closeBoth();
  b.CloseWrite();
  back.join();
  closeBoth();
  return {ab, ba};
}

}  // namespace halvik::tun
