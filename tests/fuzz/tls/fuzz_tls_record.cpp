// Records from untrusted bytes: header checks, reassembly from a stream and opening with a
// fixed key; reassembly without waiting, which must give the same records and the same end as
// reading them one by one, and must not read when told not to; and sealing then opening any
// content, which must give it back unchanged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../input_stream.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/record_cipher.h"
#include "transport/tls/record_layer.h"

using namespace halvik::tls;

namespace {

// The stream's reads, counted.
class countedStream final : public halvik::base::ByteStream {
 public:
  countedStream(const uint8_t* data, size_t size, size_t piece) : in_(data, size, piece) {}
  halvik::base::Result<size_t> Read(std::span<uint8_t> buf) override {
    reads++;
    return in_.Read(buf);
  }
  halvik::base::Error Write(std::span<const uint8_t>) override { return {}; }
  halvik::base::Error Close() override { return {}; }
  halvik::base::Error SetDeadline(halvik::base::Time) override { return {}; }
  std::string RemoteAddr() const override { return "fuzz"; }
  int reads = 0;

 private:
  halvik::fuzz::InputStream in_;
};

struct seen {
  uint8_t type;
  Bytes body;
};

// The records as Next gives them, and the text of the error that ended them.
std::vector<seen> oneByOne(const uint8_t* data, size_t size, size_t piece, std::string& end) {
  halvik::fuzz::InputStream in(data, size, piece);
  RecordReader reader(in);
  std::vector<seen> out;
  for (;;) {
    auto rec = reader.Next(true);
    if (!rec) {
      end = rec.error().text();
      return out;
    }
    out.push_back({rec->header.type, Bytes(rec->body.begin(), rec->body.end())});
  }
}

// The same through Buffered: everything already buffered first, then one read at a time.
std::vector<seen> buffered(const uint8_t* data, size_t size, size_t piece, std::string& end) {
  countedStream in(data, size, piece);
  RecordReader reader(in);
  std::vector<seen> out;
  for (;;) {
    const int reads = in.reads;
    auto rec = reader.Buffered(true, false);
    if (in.reads != reads) {
      std::fputs("Buffered read although told not to\n", stderr);
      std::abort();
    }
    if (rec && !*rec) rec = reader.Buffered(true, true);
    if (!rec) {
      end = rec.error().text();
      return out;
    }
    if (*rec) out.push_back({(*rec)->header.type, Bytes((*rec)->body.begin(), (*rec)->body.end())});
    if (in.reads > reads + 1) {
      std::fputs("Buffered read more than once\n", stderr);
      std::abort();
    }
  }
}

}  // namespace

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
    std::string endA, endB;
    const auto a = oneByOne(data + 1, size - 1, data[0], endA);
    const auto b = buffered(data + 1, size - 1, data[0], endB);
    bool same = a.size() == b.size() && endA == endB;
    for (size_t i = 0; same && i < a.size(); i++) same = a[i].type == b[i].type && a[i].body == b[i].body;
    if (!same) {
      std::fputs("Buffered and Next disagree\n", stderr);
      std::abort();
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
