// Our TLS client against `openssl s_server` on loopback: full handshakes, and application data
// in both directions. The same work done by OpenSSL's own client (libssl) is the yardstick.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <fstream>

#include "../crypto/alloc_counter.h"  // heap allocations, OpenSSL's included

#include "base/context.h"
#include "base/socket.h"
#include "base/socket_stream.h"
#include "unit/tls/openssl_server.h"
#include "transport/tls/conn.h"
#include "transport/tls/record_cipher.h"

namespace halvik::tls {
namespace {

using testing::OpenSslServer;
using testing::TempDir;

// 32 << 20 is 33,554,432 bytes, used both to write the file and to check that a download was
// complete.
constexpr size_t kFileSize = 32 << 20;

// Everything the network benchmarks share: a certificate, one file to download and three servers.
// dir is declared first and so destroyed last, after the servers that were started with its files.
struct Fixture {
  TempDir dir;
  std::unique_ptr<OpenSslServer> rev, www, sink;
  Fixture() {
    testing::MakeCertificate(dir, {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, "p256");
    std::ofstream(dir.file("big.bin"), std::ios::binary) << std::string(kFileSize, 'z');
    // Pinning version, group and cipher suite makes both clients negotiate the same parameters, so
    // their timings compare equal work. With zero tickets the server sends no session tickets
    // after the handshake.
    std::vector<std::string> common = {"-cert", dir.file("p256.pem"), "-key", dir.file("p256.key"), "-tls1_3",
                                       "-groups", "X25519", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-num_tickets", "0"};
    // Takes its list by value and puts the shared options in front, so common stays intact for the
    // next server.
    auto with = [&](std::vector<std::string> extra) {
      extra.insert(extra.begin(), common.begin(), common.end());
      return extra;
    };
    rev = std::make_unique<OpenSslServer>(with({"-rev"}));
    // -WWW serves files relative to the working folder.
    chdir(dir.file("").c_str());
    www = std::make_unique<OpenSslServer>(with({"-WWW"}));
    sink = std::make_unique<OpenSslServer>(with({}));  // prints what arrives; the helper drains it
  }
};

// Built on first use, so a run filtered down to BM_SealOpen starts no server.
Fixture& F() {
  static Fixture f;
  return f;
}

std::unique_ptr<Conn> OurClient(const OpenSslServer& s) {
  auto sock = base::DialTCP(base::Context::Background(), s.addr());
  if (!sock) return nullptr;
  sock->SetNoDelay(true);
  Config cfg;
  cfg.ServerName = "halvik.test";
  // An empty Error accepts whatever chain arrives, which the fixture's own certificate needs. A
  // libssl client does not verify the chain by default either, so the two do alike here.
  cfg.VerifyCertificates = [](const std::vector<ByteView>&) { return base::Error(); };
  auto c = std::make_unique<Conn>(std::make_unique<base::SocketStream>(std::move(*sock)), cfg);
  if (c->Handshake()) return nullptr;
  return c;
}

// The destructor body runs before the members are destroyed, so SSL_free finds the socket still
// open. SSL_set_fd leaves ownership of the descriptor with sock, and a failed SSL_connect is
// cleaned up by the same path.
struct Libssl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  base::Socket sock;
  ~Libssl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

std::unique_ptr<Libssl> LibsslClient(const OpenSslServer& s) {
  auto c = std::make_unique<Libssl>();
  auto sock = base::DialTCP(base::Context::Background(), s.addr());
  if (!sock) return nullptr;
  sock->SetNoDelay(true);
  c->sock = std::move(*sock);
  int fd = c->sock.fd();
  // On a non-blocking descriptor SSL_connect could return before the handshake completes, and the
  // check for 1 below would take that for a failure.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // libssl drives the descriptor itself
  c->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(c->ctx, "X25519");
  c->ssl = SSL_new(c->ctx);
  SSL_set_fd(c->ssl, fd);
  SSL_set_tlsext_host_name(c->ssl, "halvik.test");
  if (SSL_connect(c->ssl) != 1) return nullptr;
  return c;
}

void BM_Handshake_Ours(benchmark::State& state) {
  for (auto _ : state) {
    // The client is created and destroyed inside the iteration, so the TCP connect and the close
    // are timed along with the TLS handshake.
    auto c = OurClient(*F().rev);
    if (!c) {
      state.SkipWithError("handshake failed");
      // SkipWithError does not leave a range-for loop by itself; the return does.
      return;
    }
    c->Close();
  }
}
BENCHMARK(BM_Handshake_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Handshake_Libssl(benchmark::State& state) {
  for (auto _ : state) {
    auto c = LibsslClient(*F().rev);
    if (!c) {
      state.SkipWithError("handshake failed");
      return;
    }
    // Called once, this sends close_notify without waiting for the server's.
    SSL_shutdown(c->ssl);
  }
}
BENCHMARK(BM_Handshake_Libssl)->Unit(benchmark::kMicrosecond)->UseRealTime();

// With HTTP/1.0 the server closes after the body, and that close is what ends the read loops
// below.
const std::string kRequest = "GET /big.bin HTTP/1.0\r\n\r\n";

void BM_Download_Ours(benchmark::State& state) {
  Bytes buf(64 << 10);
  int64_t allocations = 0, records = 0;
  for (auto _ : state) {
    auto c = OurClient(*F().www);
    if (!c || c->Write({reinterpret_cast<const uint8_t*>(kRequest.data()), kRequest.size()})) {
      state.SkipWithError("request failed");
      return;
    }
    size_t total = 0;
    // Sampled after the handshake and the request, so the difference taken below covers the
    // reading alone.
    int64_t before = halvik::bench::allocations.load();
    for (;;) {
      auto n = c->Read(buf);
      // End of stream and a failed read both end the loop; the size check below tells a complete
      // download from a broken one.
      if (!n) break;
      total += *n;
    }
    allocations += halvik::bench::allocations.load() - before;
    // Derived from the byte count, not observed: it assumes full records and rounds down.
    records += static_cast<int64_t>(total / kMaxPlaintext);
    // total includes the HTTP response header as well as the file, hence a less-than test and not
    // one for equality.
    if (total < kFileSize) state.SkipWithError("short download");
    // SetBytesProcessed replaces the stored value, so each iteration adds its bytes to what is
    // already there.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(total));
  }
  state.counters["allocs_per_record"] = records ? double(allocations) / double(records) : 0;
}
BENCHMARK(BM_Download_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download_Libssl(benchmark::State& state) {
  Bytes buf(64 << 10);
  for (auto _ : state) {
    auto c = LibsslClient(*F().www);
    if (!c || SSL_write(c->ssl, kRequest.data(), static_cast<int>(kRequest.size())) <= 0) {
      state.SkipWithError("request failed");
      return;
    }
    size_t total = 0;
    for (;;) {
      int n = SSL_read(c->ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    if (total < kFileSize) state.SkipWithError("short download");
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(total));
  }
}
BENCHMARK(BM_Download_Libssl)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kUpload = 32 << 20;

void BM_Upload_Ours(benchmark::State& state) {
  Bytes chunk(64 << 10, 'u');
  int64_t allocations = 0, records = 0;
  for (auto _ : state) {
    auto c = OurClient(*F().sink);
    if (!c) {
      state.SkipWithError("handshake failed");
      return;
    }
    int64_t before = halvik::bench::allocations.load();
    // kUpload is a multiple of the chunk: 33,554,432 / 65,536 gives exactly 512 writes. With a
    // chunk that did not divide it, the last write would overshoot and the byte count reported
    // below would be too low.
    for (size_t sent = 0; sent < kUpload; sent += chunk.size())
      if (c->Write(chunk)) {
        state.SkipWithError("write failed");
        return;
      }
    allocations += halvik::bench::allocations.load() - before;
    records += static_cast<int64_t>(kUpload / kMaxPlaintext);
    c->Close();
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(kUpload));
  }
  state.counters["allocs_per_record"] = records ? double(allocations) / double(records) : 0;
}
BENCHMARK(BM_Upload_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload_Libssl(benchmark::State& state) {
  Bytes chunk(64 << 10, 'u');
  for (auto _ : state) {
    auto c = LibsslClient(*F().sink);
    if (!c) {
      state.SkipWithError("handshake failed");
      return;
    }
    for (size_t sent = 0; sent < kUpload; sent += chunk.size())
      if (SSL_write(c->ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) {
        state.SkipWithError("write failed");
        return;
      }
    SSL_shutdown(c->ssl);
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(kUpload));
  }
}
BENCHMARK(BM_Upload_Libssl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Record protection alone: seal and open one full record in memory.
void BM_SealOpen(benchmark::State& state) {
  // The lookup result is dereferenced directly, so each Arg registered below has to be a code that
  // FindCipherSuite knows.
  const CipherSuite& suite = *FindCipherSuite(static_cast<uint16_t>(state.range(0)));
  Bytes secret(suite.hashLen, 7);
  // Both ends get the same secret and must stay in step: TLS 1.3 derives each nonce from a record
  // counter, so every sealed record has to be opened exactly once and in order.
  RecordCipher sealer, opener;
  sealer.SetSecret(suite, secret);
  opener.SetSecret(suite, secret);
  Bytes content(kMaxPlaintext, 'p'), out;
  // Room for the record's overhead, so that sealing need not grow the buffer: 5 bytes of header, 1
  // of content type and a 16-byte tag make 22, within the 64 reserved.
  out.reserve(kMaxPlaintext + 64);
  for (auto _ : state) {
    out.clear();
    sealer.Seal(kApplicationData, content, out);
    uint8_t type = 0;
    ByteView plain;
    // The first 5 bytes are the record header, which TLS 1.3 authenticates along with the
    // ciphertext; the body goes in as a writable span.
    if (opener.Open(ByteView(out).first(5), std::span<uint8_t>(out).subspan(5), type, plain)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMaxPlaintext));
}
BENCHMARK(BM_SealOpen)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303);

}  // namespace
}  // namespace halvik::tls

int main(int argc, char** argv) {
  // Goes in before any benchmark runs, so the counter is in place ahead of the first handshake.
  halvik::bench::installAllocCounter();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
