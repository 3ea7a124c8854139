// The wintun adapter code over a stand-in wintun.dll (beside the test program, found by the same
// run-time lookup as the driver's DLL): batched reads at an offset, writes, a read blocked until
// a packet comes or Close is called, and the adapter closed when Open fails half-way.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tun/open.h"
#include "tun/windows/wintun.h"

namespace halvik::tun {
namespace {

using namespace std::chrono_literals;

// The stand-in's controls, looked up in the DLL that LoadWintun loaded.
struct controls {
  void (*push)(const BYTE*, DWORD);
  int (*calls)(const char*);
  int (*sent)(int, BYTE*, int);
  void (*failAllocate)(BOOL);
  void (*created)(wchar_t*, wchar_t*, int, GUID*);
  void (*reset)();
};

template <class F>
void find(HMODULE m, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  ASSERT_NE(out, nullptr) << name;
}

class Wintun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = LoadWintun();
    ASSERT_TRUE(api.ok()) << api.error().text();
    api_ = *api;
    HMODULE m = GetModuleHandleW(L"wintun.dll");
    ASSERT_NE(m, nullptr);
    find(m, "StandinPush", c_.push);
    find(m, "StandinCalls", c_.calls);
    find(m, "StandinSent", c_.sent);
    find(m, "StandinFailAllocate", c_.failAllocate);
    find(m, "StandinCreated", c_.created);
    find(m, "StandinReset", c_.reset);
    c_.reset();
  }

  std::unique_ptr<batchAdapter> open() {
    GUID g{};
    WintunAdapterHandle a = api_->CreateAdapter(L"test", L"Halvik", &g);
    return NewWintunAdapter(api_, a, api_->StartSession(a, 0x20000));
  }

  void push(std::vector<BYTE> p) { c_.push(p.data(), DWORD(p.size())); }

  const WintunAPI* api_ = nullptr;
  controls c_{};
};

struct batch {
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<size_t> sizes;
  explicit batch(size_t n, size_t len = 64) : bufs(n, std::vector<uint8_t>(len)), sizes(n) {}
};

TEST_F(Wintun, ReadsEveryReadyPacketAtTheOffsetUpToTheBatch) {
  auto ad = open();
  EXPECT_EQ(ad->BatchSize(), 32);
  for (int i = 0; i < 40; i++) push(std::vector<BYTE>(size_t(1 + i), BYTE(i)));

  batch b(32);
  auto n = ad->Read(b.bufs, b.sizes, 4);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_EQ(*n, 32);
  for (int i = 0; i < 32; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.sizes[size_t(i)], size_t(1 + i));
    EXPECT_EQ(b.bufs[size_t(i)][4], uint8_t(i));
    EXPECT_EQ(b.bufs[size_t(i)][4 + size_t(i)], uint8_t(i));
    EXPECT_EQ(b.bufs[size_t(i)][3], 0) << "written before the offset";
  }
  n = ad->Read(b.bufs, b.sizes, 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 8);
  EXPECT_EQ(b.sizes[7], 40u);
  // Every received packet goes back to the driver's ring.
  EXPECT_EQ(c_.calls("ReleaseReceivePacket"), 40);
  EXPECT_EQ(c_.calls("ReleaseReceivePacket(unknown)"), 0);

  // A packet longer than the buffer's room after the offset is cut to it.
  push(std::vector<BYTE>(100, 7));
  n = ad->Read(b.bufs, b.sizes, 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(b.sizes[0], 60u);
}

TEST_F(Wintun, ReadBlocksUntilAPacketArrives) {
  auto ad = open();
  auto got = std::async(std::launch::async, [&] {
    batch b(4);
    auto n = ad->Read(b.bufs, b.sizes, 0);
    return n.ok() ? int(*n) * 1000 + int(b.sizes[0]) : -1;
  });
  EXPECT_EQ(got.wait_for(200ms), std::future_status::timeout) << "read returned with nothing to read";
  push({1, 2, 3});
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "read not woken by the read event";
  EXPECT_EQ(got.get(), 1003);
}

TEST_F(Wintun, CloseWakesABlockedReadAndEndsTheSessionOnce) {
  auto ad = open();
  std::promise<void> started;
  auto read = std::async(std::launch::async, [&] {
    batch b(4);
    started.set_value();
    return ad->Read(b.bufs, b.sizes, 0);
  });
  started.get_future().wait();
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(ad->Close());
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "Close left the read blocked";
  auto r = read.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed)) << r.error().text();

  EXPECT_EQ(c_.calls("EndSession"), 1);
  EXPECT_EQ(c_.calls("CloseAdapter"), 1);
  EXPECT_TRUE(base::Is(ad->Close(), base::ErrClosed));
  batch b(1);
  EXPECT_FALSE(ad->Read(b.bufs, b.sizes, 0).ok());
  const std::vector<uint8_t> p{1};
  const std::span<const uint8_t> one[] = {p};
  EXPECT_TRUE(base::Is(ad->Write(one, 0), base::ErrClosed));
  ad.reset();  // the destructor's Close ends nothing twice
  EXPECT_EQ(c_.calls("EndSession"), 1);
  EXPECT_EQ(c_.calls("CloseAdapter"), 1);
  EXPECT_EQ(c_.calls("EndSession(bad handle)") + c_.calls("CloseAdapter(bad handle)"), 0);
}

TEST_F(Wintun, WriteSendsEachPacketWithoutTheOffset) {
  auto ad = open();
  const std::vector<uint8_t> a{0xEE, 0xEE, 1, 2, 3}, b{0xEE, 0xEE, 9};
  const std::span<const uint8_t> bufs[] = {a, b};
  ASSERT_FALSE(ad->Write(bufs, 2));
  BYTE out[16];
  ASSERT_EQ(c_.sent(0, out, sizeof out), 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(c_.sent(1, out, sizeof out), 1);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(c_.sent(2, out, sizeof out), -1);

  // A full ring fails the write with the driver's error.
  c_.failAllocate(TRUE);
  base::Error err = ad->Write(bufs, 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write: windows error 111");
  EXPECT_EQ(c_.calls("SendPacket(unknown)"), 0);
}

TEST_F(Wintun, OpenNamesTheAdapterAndClosesItWhenSetupFails) {
  // The stand-in's LUID names no interface of the machine, so the adapter's name cannot be read.
  auto o = Open("halvik0", 1280);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().text().rfind("adapter name: windows error ", 0), 0u) << o.error().text();
  wchar_t name[64] = {}, type[64] = {};
  GUID g{};
  c_.created(name, type, 64, &g);
  EXPECT_STREQ(name, L"halvik0");
  EXPECT_STREQ(type, L"Halvik");
  const GUID want = {0xD3B53A74, 0x8B28, 0x466F, {0x83, 0x03, 0xB4, 0xBD, 0x0C, 0x96, 0x47, 0x59}};
  EXPECT_TRUE(IsEqualGUID(g, want));
  EXPECT_EQ(c_.calls("CloseAdapter"), 1);
  EXPECT_EQ(c_.calls("StartSession"), 0);
}

}  // namespace
}  // namespace halvik::tun
