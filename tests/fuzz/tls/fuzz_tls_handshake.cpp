// Handshake messages from untrusted bytes: reassembly across records, every parser of a
// server message, and a client handshake fed the bytes as the server's answer.
#include "../input_stream.h"
#include "transport/tls/conn.h"
#include "transport/tls/handshake_buffer.h"
#include "transport/tls/messages.h"

using namespace halvik::tls;

namespace {

// The same offer goes to ParseEncryptedExtensions in parseMessages and into the client's hello in
// runClient.
HelloOffer Offer() {
  HelloOffer o;
  o.suites = {0x1301, 0x1302, 0x1303};
  o.extensions = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d,
                  0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x44cd, 0xfe0d};
  o.groups = {0x11ec, 0x001d, 0x0017, 0x0018};
  o.signatureSchemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  o.alpn = {"h2", "http/1.1"};
  return o;
}

// Needs at least one byte, which the entry point's size check ensures. That byte is the piece
// size; 0 becomes 1, as the outer loop would otherwise never advance.
void parseMessages(const uint8_t* data, size_t size) {
  static const HelloOffer offer = Offer();
  size_t piece = data[0] ? data[0] : 1;
  HandshakeBuffer buf;
  for (size_t at = 1; at < size; at += piece) {
    buf.Add(ByteView(data + at, std::min(piece, size - at)));
    // Takes out what Next can give before more bytes are added. An error or a message of type 0
    // ends only this inner loop, so the next piece is still added.
    for (;;) {
      auto m = buf.Next();
      if (!m || m->type == 0) break;
      switch (m->type) {
        case kServerHello: (void)ParseServerHello(m->body); break;
        case kEncryptedExtensions: (void)ParseEncryptedExtensions(m->body, offer); break;
        case kCertificate: (void)ParseCertificate(m->body); break;
        case kCompressedCertificate: {
          auto d = DecompressCertificate(m->body);
          if (d) (void)ParseCertificate(*d);
          break;
        }
        case kCertificateVerify: (void)ParseCertificateVerify(m->body); break;
        case kNewSessionTicket: (void)CheckNewSessionTicket(m->body); break;
        case kKeyUpdate: (void)ParseKeyUpdate(m->body); break;
        default: break;
      }
    }
  }
}

// A fixed hello with an empty session ID and one X25519 share, so that inputs can answer it.
void runClient(const uint8_t* data, size_t size) {
  static const Bytes hello = [] {
    Bytes h = {1, 0, 0, 0, 3, 3};
    h.resize(h.size() + 32, 0x11);
    h.push_back(0);
    // The length is filled in last: 6 + 32 + 1 bytes make 39, less the 4 header bytes gives 35.
    // One byte is enough while the body stays under 256.
    h[3] = static_cast<uint8_t>(h.size() - 4);
    return h;
  }();
  std::vector<std::unique_ptr<ClientKeyShare>> shares;
  shares.push_back(std::move(*X25519Share::FromPrivate(Bytes(32, 0x42))));
  auto h = ClientHello::FromParts(hello, std::move(shares), Offer());
  Config cfg;
  // An empty Error means success, so this callback accepts whatever chain the input supplies.
  cfg.VerifyCertificates = [](const std::vector<ByteView>&) { return halvik::base::Error(); };
  // The stream drops writes and reports ErrEOF once the input is used up, so the handshake never
  // waits for a peer.
  Conn conn(std::make_unique<halvik::fuzz::InputStream>(data + 1, size - 1, data[0]), cfg);
  conn.SetHello(std::move(*h));
  (void)conn.Handshake();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The low bit picks the path and the next byte is the piece size in both: 01 05 parses messages
  // in pieces of 5.
  if (data[0] & 1)
    parseMessages(data + 1, size - 1);
  else
    runClient(data + 1, size - 1);
  return 0;
}
