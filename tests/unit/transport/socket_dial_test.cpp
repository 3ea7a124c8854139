// Dialing: errors, the control hook, local binding, cancellation and deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/socket.h"
#include "support/loopback.h"

namespace halvik::base {
namespace {

using namespace std::chrono_literals;
using testing::UnansweredAddress;

// A port on 127.0.0.1 that nothing listens on.
std::string closedPort() {
  // Port 0 makes the system pick a free port. The address is copied into the result before l is
  // destroyed and gives the port up.
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  return l->Addr();  // closed when l goes
}

TEST(Dial, RefusedConnectionKeepsTheSystemError) {
  std::string addr = closedPort();
  auto c = DialTCP(Context::Background(), addr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "dial tcp " + addr + ": connect: connection refused");
  // The text is made for people; callers that need the cause take the SysError out of the chain
  // and compare its code.
  const SysError* se = As<SysError>(c.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), ECONNREFUSED);
}

TEST(Dial, MalformedAddressesFailBeforeAnySocket) {
  struct Case {
    const char* addr;
    const char* text;
  };
  for (const Case& c : {
           Case{"127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
           Case{"127.0.0.1:", "dial tcp 127.0.0.1:: address 127.0.0.1:: missing port in address"},
           Case{"::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address"},
       }) {
    int calls = 0;
    DialOptions o;
    // The hook runs once a socket exists, so a count of 0 shows that the address was refused
    // earlier.
    o.control = [&](int) {
      calls++;
      return Error{};
    };
    auto r = DialTCP(Context::Background(), c.addr, o);
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(calls, 0) << c.addr;
  }
}

TEST(Dial, ControlHookSeesTheSocketAndItsErrorAbortsTheDial) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const Error refused = New("hook says no");
  for (bool fail : {true, false}) {
    // No descriptor is -1, so a value of 0 or more afterwards proves that the hook ran.
    int seen = -1;
    DialOptions o;
    o.control = [&](int fd) {
      seen = fd;
      return fail ? refused : Error{};
    };
    auto c = DialTCP(Context::Background(), l->Addr(), o);
    EXPECT_GE(seen, 0);
    // In the failing round no connection comes, and the 100 ms limit keeps Accept from waiting
    // forever.
    ASSERT_FALSE(l->SetDeadline(Now() + 100ms));
    auto s = l->Accept();
    if (fail) {
      ASSERT_FALSE(c.ok());
      EXPECT_TRUE(Is(c.error(), refused));
      EXPECT_EQ(c.error().text(), "dial tcp " + l->Addr() + ": hook says no");
      EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded)) << "a connection reached the listener";
    } else {
      ASSERT_TRUE(c.ok()) << c.error().text();
      // The dial returns the very socket that the hook saw, so options set in the hook hold for
      // the connection.
      EXPECT_EQ(c->fd(), seen);
      EXPECT_TRUE(s.ok()) << s.error().text();
    }
  }
}

TEST(Dial, BindsTheLocalAddress) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  DialOptions o;
  o.local = "127.0.0.2";
  auto c = DialTCP(Context::Background(), l->Addr(), o);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto s = l->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->RemoteAddr().rfind("127.0.0.2:", 0), 0u) << s->RemoteAddr();

  o.local = "::1";  // an IPv6 source cannot reach an IPv4 destination
  auto mismatch = DialTCP(Context::Background(), l->Addr(), o);
  ASSERT_FALSE(mismatch.ok());
  // Here a local address that is not an IP makes the dial fail; it is not ignored.
  o.local = "not-an-ip";
  EXPECT_FALSE(DialTCP(Context::Background(), l->Addr(), o).ok());
}

TEST(Dial, CancelledContextStopsTheDial) {
  // Already cancelled: nothing is attempted.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The listener is up and would accept, so the cancelled context is the only reason to fail.
  auto c = DialTCP(ctx, l->Addr());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().text();

  // Cancelled while the handshake hangs.
  UnansweredAddress hole;
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto dial = std::async(std::launch::async, [&, ctx2 = ctx2] {
    Time start = Now();
    auto r = DialTCP(ctx2, hole.addr());
    // A dial that succeeded is turned into an empty Error, which then fails the ErrCanceled check.
    return std::make_pair(r.ok() ? Error{} : r.error(), Now() - start);
  });
  std::this_thread::sleep_for(50ms);
  cancel2();
  auto [err, took] = dial.get();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.text();
  EXPECT_LT(took, 3s);
}

TEST(Dial, DeadlinesBoundAHangingDial) {
  UnansweredAddress hole;
  struct Case {
    Duration ctxTimeout, ownTimeout;
    Error want;
  };
  // The limit that ends first decides the error: 80 ms on the context gives ErrContextDeadline,
  // and 80 ms in the options against 5 s on the context gives ErrDeadlineExceeded. An own timeout
  // of 0 sets no limit.
  for (const Case& c : {Case{80ms, Duration{0}, ErrContextDeadline}, Case{5s, 80ms, ErrDeadlineExceeded},
                        Case{80ms, 5s, ErrContextDeadline}}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.ctxTimeout);
    DialOptions o;
    o.timeout = c.ownTimeout;
    Time start = Now();
    auto r = DialTCP(ctx, hole.addr(), o);
    Duration took = Now() - start;
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().text();
    // The lower bound leaves 10 ms of slack under the 80 ms limit. The upper one is below the 5 s
    // of the longer limit, so it also proves that the shorter one applied.
    EXPECT_GE(took, 70ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(Dial, UDPIsConnectedToThePeer) {
  auto srv = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(srv.ok());
  DialOptions o;
  std::atomic<int> calls{0};
  o.control = [&](int) {
    calls++;
    return Error{};
  };
  auto c = DialUDP(Context::Background(), srv->LocalAddr(), o);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // A UDP dial runs the hook too, once. The remote address is known without any traffic, since the
  // socket is connected.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(c->RemoteAddr(), srv->LocalAddr());
}

}  // namespace
}  // namespace halvik::base
