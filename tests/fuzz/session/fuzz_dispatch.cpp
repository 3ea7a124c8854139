// Feeds sequences of decrypted packet payloads from the peer through the receive dispatch of a
// client or a server session, then reads whatever the streams got.
// Input: one role byte (odd: server), then packets of a 2-byte big-endian packet number, a
// 2-byte big-endian length and that many payload bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "session/session.h"

namespace {

using namespace halvik;

class nullConn : public transport::Conn {
 public:
  base::Error Close() override { return {}; }
  transport::Kind kind() const override { return transport::Kind::Datagram; }
  int MaxPacketSize() const override { return 1350; }
  base::Result<transport::Bytes> ReadPacket() override { return base::ErrClosed; }
  std::string RemoteAddr() const override { return "null"; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error WritePacket(std::span<const uint8_t>) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool server = data[0] & 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  session::Config cfg;
  cfg.StreamWindow = 4096;
  cfg.RecvBuffer = 16384;
  cfg.MaxStreams = 8;
  auto s = std::make_shared<session::Session>(crypto::Keys{}, !server, 4096, cfg, base::Now());
  auto p = session::newPath(0, std::make_shared<nullConn>(), "fuzz", base::Now());
  std::vector<std::shared_ptr<session::Stream>> mine;
  if (!server)
    for (int i = 0; i < 3; ++i)
      if (auto st = s->OpenStream("fuzz:1"); st.ok()) mine.push_back(*st);
  std::vector<wire::Frame> frames;
  base::Time now = base::Now();
  while (in.size() >= 4 && !s->Done().IsSet()) {
    uint64_t pn = (uint64_t{in[0]} << 8) | in[1];
    size_t len = (size_t{in[2]} << 8) | in[3];
    in = in.subspan(4);
    if (len > in.size()) len = in.size();
    auto payload = in.first(len);
    in = in.subspan(len);
    now += std::chrono::milliseconds(1);
    if (wire::Parse(payload, frames)) continue;
    if (base::Error err = s->onPacket(*p, pn, static_cast<int64_t>(len + 24), frames, now)) {
      s->closeWithError(err);
    }
  }
  // Streams the peer opened, and our own: read what arrived without blocking past the end.
  s->closeWithError(base::New("fuzz over"));
  std::vector<uint8_t> buf(512);
  while (auto st = s->Accept()) mine.push_back(st);
  for (auto& st : mine)
    while (st->Read(buf).n > 0) {
    }
  return 0;
}
