#include "transport/reality_server_relay.h"

#include <array>
#include <system_error>
#include <thread>

namespace halvik::transport {
namespace {

constexpr size_t kRelayBuffer = 32 * 1024;

// One direction; false when it ended with an error rather than the end of the stream.
bool copyOneWay(base::Socket& from, base::Socket& to) {
  std::array<uint8_t, kRelayBuffer> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) return false;
      (void)to.CloseWrite();
      return true;
    }
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) return false;
  }
}

}  // namespace

void PipeSockets(base::Socket& a, base::Socket& b) {
  std::thread back;
  try {
    back = std::thread([&] {
      if (!copyOneWay(b, a)) {
        (void)a.Close();
        (void)b.Close();
      }
    });
  } catch (const std::system_error&) {  // no thread to spare: the relay ends here
    (void)a.Close();
    (void)b.Close();
    return;
  }
  if (!copyOneWay(a, b)) {
    (void)a.Close();
    (void)b.Close();
  }
  back.join();
}

}  // namespace halvik::transport
