// The bridge on a real TUN device in a network namespace: the kernel's TCP and UDP there (curl,
// dig and socket clients) go through the stack to a relay that dials real services on this
// machine's loopback. Needs root; the namespace is made and removed by the test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/socket.h"
#include "tun/flow.h"
#include "netns.h"
#include "tun/stack.h"

namespace halvik::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

int taskCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
  return n;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes d(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : d) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return d;
}

// Local services on 127.0.0.1 that the relay dials.
class Services {
 public:
  static constexpr size_t kBody = 1 << 20;

  Services() {
    http_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    echo_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    dns_ = std::move(*base::ListenUDP("127.0.0.1:0"));
    threads_.emplace_back([this] { serveHTTP(); });
    threads_.emplace_back([this] { serveEchoAfterEOF(); });
    threads_.emplace_back([this] { serveDNS(); });
  }
  ~Services() {
    http_.Close();
    echo_.Close();
    dns_.Close();
    for (auto& t : threads_) t.join();
  }
  uint16_t httpPort() const { return port(http_.Addr()); }
  uint16_t echoPort() const { return port(echo_.Addr()); }
  uint16_t dnsPort() const { return port(dns_.LocalAddr()); }

 private:
  static uint16_t port(const std::string& addr) {
    return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  void serveHTTP() {
    for (;;) {
      auto c = http_.Accept();
      if (!c) return;
      std::string req;
      uint8_t buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = c->Read(buf);
        if (!n) break;
        req.append(reinterpret_cast<char*>(buf), *n);
      }
      std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
      (void)c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
      (void)c->Write(pattern(kBody, 1));
      c->Close();
    }
  }
  // Reads until the client ends its direction, then sends everything back and closes.
  void serveEchoAfterEOF() {
    for (;;) {
      auto c = echo_.Accept();
      if (!c) return;
      threads_mu_.lock();
      conns_.emplace_back([s = std::make_shared<base::Socket>(std::move(*c))] {
        Bytes got;
        uint8_t buf[65536];
        for (;;) {
          auto n = s->Read(buf);
          if (!n) break;
          got.insert(got.end(), buf, buf + *n);
        }
        (void)s->Write(got);
        s->Close();
      });
      threads_mu_.unlock();
    }
  }
  // Answers every query (asked without EDNS) with one A record, 192.0.2.99.
  void serveDNS() {
    uint8_t buf[1500];
    for (;;) {
      base::SockAddr from;
      auto n = dns_.RecvFrom(buf, &from);
      if (!n) return;
      if (*n < 12) continue;
      Bytes r(buf, buf + *n);
      r[2] = 0x81;  // response, recursion desired and available
      r[3] = 0x80;
      r[6] = 0, r[7] = 1;  // one answer
      r[8] = r[9] = r[10] = r[11] = 0;
      Bytes answer{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 99};
      r.insert(r.end(), answer.begin(), answer.end());
      (void)dns_.SendTo(r, from);
    }
  }

 public:
  void joinConns() {
    std::lock_guard lock(threads_mu_);
    for (auto& t : conns_) t.join();
    conns_.clear();
  }

 private:
  base::Listener http_, echo_;
  base::Socket dns_;
  std::vector<std::thread> threads_;
  std::mutex threads_mu_;
  std::vector<std::thread> conns_;
};

// The relay: TCP destinations go to 127.0.0.1 at the same port; "udp:" destinations to the DNS
// service, frame by frame over a socket pair.
class Relay {
 public:
  explicit Relay(uint16_t dnsPort) : dnsPort_(dnsPort) {}
  ~Relay() { wait(); }

  base::Result<StreamPtr> Dial(const std::string& d) {
    {
      std::lock_guard lock(mu_);
      dialed_.push_back(d);
    }
    if (d.rfind("udp:", 0) == 0) return dialUDP();
    std::string port = d.substr(d.rfind(':') + 1);
    auto s = base::DialTCP(base::Context::Background(), "127.0.0.1:" + port);
    if (!s) return s.error();
    return SocketStream(std::move(*s));
  }
  std::vector<std::string> dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  void wait() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  base::Result<StreamPtr> dialUDP() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Errno(errno, "socketpair");
    auto udp = base::DialUDP(base::Context::Background(), "127.0.0.1:" + std::to_string(dnsPort_));
    if (!udp) return udp.error();
    auto far = std::make_shared<base::Socket>(sv[1]);
    auto sock = std::make_shared<base::Socket>(std::move(*udp));
    auto farStream = SocketStream(std::move(*far));
    std::lock_guard lock(mu_);
    threads_.emplace_back([farStream, sock] {
      std::thread back([farStream, sock] {
        Bytes buf(kMaxDatagram);
        for (;;) {
          auto n = sock->Recv(buf);
          if (!n || WriteFrame(*farStream, std::span<const uint8_t>(buf.data(), *n))) return;
        }
      });
      Bytes buf(kMaxDatagram);
      for (;;) {
        auto d = ReadFrame(*farStream, buf);
        if (!d || sock->Send(*d)) break;
      }
      sock->Close();
      farStream->Close();
      back.join();
    });
    return SocketStream(base::Socket(sv[0]));
  }

  uint16_t dnsPort_;
  std::mutex mu_;
  std::vector<std::string> dialed_;
  std::vector<std::thread> threads_;
};

// A client in the namespace: sends data, ends its direction, reads the answer to the end.
Bytes exchange(const netns::TunNamespace& ns, const std::string& addr, const Bytes& data) {
  Bytes got;
  ns.Run([&] {
    auto s = base::DialTCP(base::Context::Background(), addr, {.timeout = 5s});
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_FALSE(s->Write(data));
    ASSERT_FALSE(s->CloseWrite());
    s->SetReadDeadline(base::Now() + 20s);
    uint8_t buf[65536];
    for (;;) {
      auto n = s->Read(buf);
      if (!n) {
        EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().text();
        break;
      }
      got.insert(got.end(), buf, buf + *n);
    }
  });
  return got;
}

class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    int st = 0;
    netns::sh("command -v curl && command -v dig", &st);
    if (st != 0) GTEST_SKIP() << "needs curl and dig";
  }
};

TEST_F(BridgeE2E, KernelTrafficThroughTheStackToLocalServices) {
  Services svc;
  Relay relay(svc.dnsPort());
  int baseline = taskCount();
  netns::TunNamespace ns("hvktun");
  ASSERT_FALSE(ns.error()) << ns.error().text();
  const std::string dev = ns.device();

  Config cfg;
  cfg.Dial = [&](const std::string& d) { return relay.Dial(d); };
  auto stack = Start(ns.tun(), cfg);
  ASSERT_TRUE(stack) << stack.error().text();

  // curl over IPv4 to an address this machine does not have.
  const std::string file = "/tmp/" + ns.name() + ".body";
  int st = 0;
  std::string out = netns::sh(ns.Exec("curl -s --max-time 20 -o " + file + " http://203.0.113.10:" +
                               std::to_string(svc.httpPort()) + "/"),
                               &st);
  EXPECT_EQ(st, 0) << out;
  {
    std::ifstream f(file, std::ios::binary);
    Bytes body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, pattern(Services::kBody, 1)) << "body of " << body.size() << " bytes";
  }
  std::filesystem::remove(file);

  // Half-close both ways with 3 MiB, over IPv4 and IPv6.
  for (const std::string host : {"198.51.100.20", "[2001:db8::20]"}) {
    Bytes data = pattern(3 << 20, 2);
    Bytes back = exchange(ns, host + ":" + std::to_string(svc.echoPort()), data);
    EXPECT_EQ(back.size(), data.size()) << host;
    EXPECT_TRUE(back == data) << host;
  }

  // A DNS query with dig through a "udp:" stream.
  out = netns::sh(ns.Exec("dig +short +noedns +time=5 +tries=1 @198.51.100.53 example.test A"), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "192.0.2.99\n");

  auto dialed = relay.dialed();
  std::vector<std::string> want = {"203.0.113.10:" + std::to_string(svc.httpPort()),
                                   "198.51.100.20:" + std::to_string(svc.echoPort()),
                                   "[2001:db8::20]:" + std::to_string(svc.echoPort()),
                                   "udp:198.51.100.53:53"};
  EXPECT_EQ(dialed, want);

  EXPECT_FALSE((*stack)->Close());
  stack->reset();
  ns.tun().reset();
  relay.wait();
  svc.joinConns();
  // Nothing of the bridge keeps running, and the adapter is gone with its descriptor.
  int now = taskCount();
  for (int i = 0; i < 100 && now > baseline; ++i) {
    std::this_thread::sleep_for(10ms);
    now = taskCount();
  }
  EXPECT_EQ(now, baseline);
  netns::sh(ns.Exec("ip link show " + dev), &st);
  EXPECT_NE(st, 0) << "the adapter " << dev << " is still there";
}

}  // namespace
}  // namespace halvik::tun
