// Goodput of one stream over the session, each figure beside the reference it is judged by:
// loopback UDP and TCP against plain sockets moving packets of the same size, two shaped paths
// against their sum, a lossy long path against the same path without loss, a policed path
// against the policed rate; and the process's CPU time per gigabyte sent.
//
//   bench_sending_goodput [scale [only]]   scale multiplies every transfer size (default 1);
//   only picks one figure: udp, tcp, two, loss, police
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "../../tests/integration/sending/impaired_rig.h"
#include "base/socket.h"

namespace {

using namespace halvik;
using namespace std::chrono_literals;

constexpr size_t kUDPPacket = 1350;     // the UDP connection's largest packet
constexpr size_t kTCPPacket = 16448;    // the TCP connection's largest packet
constexpr size_t kTCPFrame = kTCPPacket + 2;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct run {
  double bytesPerSec = 0;
  double cpuPerGB = 0;  // seconds of CPU (both session ends, one process) per 10^9 bytes
  bool ok = false;
  double wirePerByte = 0;  // relayed upstream bytes per byte of goodput (relayed runs)
};

// Uploads n bytes to the sink of the session's server; goodput from the first write until the
// server's count has come back.
run upload(session::Session& s, uint64_t n) {
  run r;
  auto st = s.OpenStream("sink");
  if (!st.ok()) return r;
  std::vector<uint8_t> chunk(256 << 10);
  sending::fillPattern(chunk, 1, 0);
  auto t0 = base::Now();
  auto c0 = cpuSeconds();
  for (uint64_t sent = 0; sent < n;) {
    auto len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - sent));
    auto w = (*st)->Write(std::span(chunk).first(len));
    if (w.err) return r;
    sent += w.n;
  }
  (*st)->CloseWrite();
  std::array<uint8_t, 8> count{};
  size_t got = 0;
  while (got < count.size()) {
    auto rd = (*st)->Read(std::span(count).subspan(got));
    if (rd.n == 0) return r;
    got += rd.n;
  }
  uint64_t total = 0;
  for (uint8_t b : count) total = total << 8 | b;
  auto took = seconds(base::Now() - t0);
  r.ok = total == n;
  r.bytesPerSec = static_cast<double>(n) / took;
  r.cpuPerGB = (cpuSeconds() - c0) / (static_cast<double>(n) / 1e9);
  return r;
}

// A session straight to the server over loopback, no relay.
run directSession(bool udp, uint64_t n) {
  session::testing::testServer srv;
  session::testing::clientRig rig(
      srv, {{udp ? srv.udpDialer(1) : srv.tcpDialer(), udp ? "udp" : "tcp"}});
  if (!rig.s) return {};
  return upload(*rig.s, n);
}

// Plain datagrams of the session's packet size, sent as fast as the socket takes them; goodput
// is what arrived (less the 24 bytes of protection the session would spend per packet) over
// the time until the last one arrived.
run plainUDP(uint64_t n) {
  run r;
  auto rx = base::ListenUDP("127.0.0.1:0");
  if (!rx.ok()) return r;
  (void)rx->SetReadBuffer(4 << 20);
  auto tx = base::DialUDP(base::Context::Background(), rx->LocalAddr());
  if (!tx.ok()) return r;
  (void)tx->SetWriteBuffer(4 << 20);
  std::vector<uint8_t> pkt(kUDPPacket, 0x5a);
  std::atomic<uint64_t> arrived{0};
  base::Time last{};
  auto t0 = base::Now();
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      (void)rx->SetReadDeadline(base::Now() + 200ms);
      auto got = rx->Recv(buf);
      if (!got.ok()) return;
      arrived += *got - 24;
      last = base::Now();
    }
  });
  for (uint64_t sent = 0; sent < n; sent += kUDPPacket - 24) (void)tx->Send(pkt);
  reader.join();
  r.ok = arrived > 0;
  r.bytesPerSec = static_cast<double>(arrived) / seconds(last - t0);
  return r;
}

// Plain TCP writes of framed packets of the session's packet size. With Nagle's algorithm on
// (the socket default) the kernel coalesces them into full segments; with it off, as on the
// session's own connection, each write leaves as its own segment.
run plainTCP(uint64_t n, bool noDelay) {
  run r;
  auto l = base::ListenTCP("127.0.0.1:0");
  if (!l.ok()) return r;
  auto tx = base::DialTCP(base::Context::Background(), l->Addr());
  if (!tx.ok()) return r;
  auto rx = l->Accept();
  if (!rx.ok()) return r;
  if (noDelay) (void)tx->SetNoDelay(true);
  std::vector<uint8_t> frame(kTCPFrame, 0x5a);
  uint64_t frames = (n + kTCPPacket - 25) / (kTCPPacket - 24);
  auto t0 = base::Now();
  std::thread reader([&] {
    std::vector<uint8_t> buf(256 << 10);
    for (uint64_t got = 0; got < frames * kTCPFrame;) {
      auto k = rx->Read(buf);
      if (!k.ok()) return;
      got += *k;
    }
  });
  for (uint64_t i = 0; i < frames; ++i) (void)tx->Write(frame);
  reader.join();
  r.ok = true;
  r.bytesPerSec = static_cast<double>(n) / seconds(base::Now() - t0);
  return r;
}

// An upload through relays; waits until every route carries a path first.
run impaired(const std::vector<sending::route>& routes, uint64_t n,
             double* policedShare = nullptr) {
  sending::impairedRig rig(routes);
  if (!rig.setupError().empty()) {
    std::fprintf(stderr, "rig: %s\n", rig.setupError().c_str());
    return {};
  }
  auto allUp = [&] { return rig.client().NumPaths() == static_cast<int>(routes.size()); };
  if (!rig.waitFor(allUp, 5s)) {
    std::fprintf(stderr, "only %d paths came up\n", rig.client().NumPaths());
    return {};
  }
  auto r = upload(rig.client(), n);
  uint64_t wire = 0;
  for (size_t i = 0; i < routes.size(); ++i) wire += rig.relay(i).Up().receivedBytes;
  r.wirePerByte = static_cast<double>(wire) / static_cast<double>(n);
  if (routes.size() > 1 && wire > 0) {
    std::printf("%-34s", "");
    for (size_t i = 0; i < routes.size(); ++i)
      std::printf(" %s carried %.0f %%", routes[i].label.c_str(),
                  100.0 * static_cast<double>(rig.relay(i).Up().receivedBytes) /
                      static_cast<double>(wire));
    std::printf("\n");
  }
  if (policedShare) {
    auto up = rig.relay(0).Up();
    *policedShare = up.received ? static_cast<double>(up.policed + up.queueDropped) /
                                      static_cast<double>(up.received)
                                : 0;
  }
  return r;
}

double mbit(double bytesPerSec) { return bytesPerSec * 8 / 1e6; }

void line(const char* what, const run& got, double reference, const char* refName, double target) {
  double ratio = reference > 0 ? got.bytesPerSec / reference : 0;
  std::printf("%-34s %9.1f Mbit/s  vs %-22s %9.1f Mbit/s  ratio %5.2f  (target %.2f)%s\n", what,
              mbit(got.bytesPerSec), refName, mbit(reference), ratio, target,
              got.ok ? "" : "  [TRANSFER FAILED]");
  if (got.wirePerByte > 0)
    std::printf("%-34s %9.3f bytes sent per byte delivered\n", "", got.wirePerByte);
}

}  // namespace

int main(int argc, char** argv) {
  double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::string only = argc > 2 ? argv[2] : "";
  auto want = [&](const char* name) { return only.empty() || only == name; };
  auto mib = [&](double m) { return static_cast<uint64_t>(m * scale * (1 << 20)); };

  run sUDP, sTCP;
  if (want("udp")) {
    sUDP = directSession(true, mib(256));
    auto pUDP = plainUDP(mib(256));
    line("loopback udp, one stream", sUDP, pUDP.bytesPerSec, "plain udp blaster", 0.5);
  }
  if (want("tcp")) {
    sTCP = directSession(false, mib(256));
    auto pTCP = plainTCP(mib(256), false);
    auto pTCPnd = plainTCP(mib(256), true);
    line("loopback tcp, one stream", sTCP, pTCP.bytesPerSec, "plain tcp", 0.6);
    line("", sTCP, pTCPnd.bytesPerSec, "plain tcp, Nagle off", 0.6);
  }

  if (want("two")) {
    const char* path100 = "rate=100mbit,queue=256kb,delay=5ms";
    auto two = impaired({{"udp", true, path100, "delay=5ms"}, {"udp2", true, path100, "delay=5ms"}},
                        mib(96));
    line("two udp paths of 100 Mbit/s", two, 200e6 / 8, "their sum", 0.9);
  }

  if (want("loss")) {
    const char* clean = "rate=100mbit,queue=1mb,delay=20ms";
    const char* lossy = "rate=100mbit,queue=1mb,delay=20ms,loss=2%,seed=11";
    auto lossless = impaired({{"udp", true, clean, "delay=20ms"}}, mib(48));
    auto lossyRun = impaired({{"udp", true, lossy, "delay=20ms,loss=2%,seed=12"}}, mib(48));
    line("2% loss, 40 ms RTT, 100 Mbit/s", lossyRun, lossless.bytesPerSec, "the same without loss",
         0.7);
  }
  if (want("police")) {
    double policed = 0;
    auto pol =
        impaired({{"udp", true, "police=50mbit:64kb,delay=10ms", "delay=10ms"}}, mib(48), &policed);
    line("policer at 50 Mbit/s, 20 ms RTT", pol, 50e6 / 8, "the policed rate", 0.85);
    std::printf("%-34s %9.2f %% of the datagrams dropped by the policer (target below 5 %%)\n",
                "policer loss", policed * 100);
  }
  if (sUDP.ok || sTCP.ok)
    std::printf("%-34s udp %.2f s, tcp %.2f s (client and server in one process)\n",
                "cpu time per GB sent", sUDP.cpuPerGB, sTCP.cpuPerGB);
  return 0;
}
