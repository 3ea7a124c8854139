// halvik-server's REALITY listener hands visitors that do not speak REALITY to the real site.
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/socket.h"
#include "server_process.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

// A prober's plain request gets the site's own answer.
TEST(ServerReality, StrangersReachTheFallbackSite) {
  base::Listener site = *base::ListenTCP("127.0.0.1:0");
  std::thread siteTask([&] {
    auto c = site.Accept();
    if (!c) return;
    std::vector<uint8_t> buf(4096);
    auto n = c->Read(buf);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsite";
    if (n) c->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    c->CloseWrite();
    (void)c->Read(buf);  // until the relay ends
  });
  testing::serverProcess srv(site.Addr());
  ASSERT_FALSE(srv.reality.empty()) << srv.log();
  auto c = base::DialTCP(base::Context::Background(), srv.reality);
  ASSERT_TRUE(c.ok());
  const std::string get = "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
  ASSERT_FALSE(c->Write(std::span(reinterpret_cast<const uint8_t*>(get.data()), get.size())));
  c->SetReadDeadline(base::Now() + 10s);
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = c->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(got.ends_with("\r\n\r\nsite")) << got;
  c->Close();
  site.Close();
  siteTask.join();
  EXPECT_EQ(srv.stop(), 0) << srv.log();
}

}  // namespace
}  // namespace halvik::server
