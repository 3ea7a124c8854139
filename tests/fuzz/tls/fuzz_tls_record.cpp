// Records from untrusted bytes: header checks, reassembly from a stream and opening with a
// fixed key; and sealing then opening any content, which must give it back unchanged.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../input_stream.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/record_cipher.h"
#include "transport/tls/record_layer.h"

using namespace halvik::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const CipherSuite& suite = *FindCipherSuite(0x1301 + (mode >> 1) % 3);
  Bytes secret(suite.hashLen, 0x5c);
  data += 1;
  size -= 1;

  if ((mode & 1) == 0) {
    halvik::fuzz::InputStream in(data + 1, size - 1, data[0]);
    RecordReader reader(in);
    RecordCipher cipher;
    cipher.SetSecret(suite, secret);
    for (;;) {
      auto rec = reader.Next(true);
      if (!rec) break;
      uint8_t type = 0;
      ByteView content;
      if (rec->header.type == kApplicationData)
        (void)cipher.Open(rec->headerBytes, rec->body, type, content);
    }
    return 0;
  }

  // Round trip: the content comes back with its type.
  size_t n = std::min(size - 1, kMaxPlaintext);
  uint8_t type = data[0];
  if (type == 0) type = kApplicationData;
  RecordCipher sealer, opener;
  sealer.SetSecret(suite, secret);
  opener.SetSecret(suite, secret);
  Bytes out;
  sealer.Seal(type, ByteView(data + 1, n), out);
  uint8_t gotType = 0;
  ByteView content;
  Bytes wire = out;
  if (opener.Open(ByteView(wire).first(5), std::span<uint8_t>(wire).subspan(5), gotType, content) || gotType != type ||
      content.size() != n || (n && std::memcmp(content.data(), data + 1, n) != 0)) {
    std::fputs("record round trip changed the content\n", stderr);
    std::abort();
  }
  return 0;
}
