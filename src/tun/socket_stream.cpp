#include "tun/stream.h"

namespace halvik::tun {
namespace {

class socketStream final : public Stream {
 public:
  explicit socketStream(base::Socket s) : s_(std::move(s)) {}
  base::Error Close() override { return s_.Close(); }
  base::Error CloseWrite() override { return s_.CloseWrite(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  base::Error Write(std::span<const uint8_t> bytes) override { return s_.Write(bytes); }

 private:
  base::Socket s_;
};

}  // namespace

StreamPtr SocketStream(base::Socket sock) { return std::make_shared<socketStream>(std::move(sock)); }

}  // namespace halvik::tun
