// Dials dropped from the dial list: their paths stay while they are the session's only path
// and retire within the 200 ms check once another path is up, without counting as paths that
// died young.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <utility>

#include "test_server.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::clientRig;
using testing::testServer;
using testing::waitFor;

// The retire check runs every 200 ms; the rest allows for thread scheduling (sanitizers).
constexpr base::Duration kRetireWithin = 200ms + 100ms;

// Refuses every dial while shut.
class gatedDialer : public transport::Dialer {
 public:
  explicit gatedDialer(std::shared_ptr<const transport::Dialer> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<transport::Conn>> Dial(const base::Context& ctx) const override {
    if (shut) return base::New("dial: connection refused");
    return inner_->Dial(ctx);
  }
  std::atomic<bool> shut{false};

 private:
  std::shared_ptr<const transport::Dialer> inner_;
};

// When the n-th (from 0) path event reading text happened.
std::optional<base::Time> nth(clientRig& rig, const std::string& text, size_t n) {
  for (const auto& e : rig.pathEvents())
    if (e.text == text && n-- == 0) return e.at;
  return std::nullopt;
}

TEST(Retire, DroppedDialsPathStaysWhileItIsTheOnlyOne) {
  testServer srv;
  auto tcp = std::make_shared<gatedDialer>(srv.tcpDialer());
  tcp->shut = true;
  clientRig rig(srv, {{srv.udpDialer(), "udp"}});
  ASSERT_TRUE(rig.s) << rig.setupErr;
  const std::string retired = "udp down: endpoint dropped from the config";
  ASSERT_FALSE(rig.s->SetDials({{tcp, "tcp"}}));
  std::this_thread::sleep_for(500ms);  // retire checks come and go; every join is refused
  EXPECT_EQ(rig.s->NumPaths(), 1);
  EXPECT_EQ(rig.count(retired), 0u);
  EXPECT_TRUE(testing::echoes(*rig.s, 10'000, 3s));

  tcp->shut = false;
  rig.s->Kick();
  ASSERT_TRUE(waitFor([&] { return rig.count(retired) == 1; }, 3s));
  auto up = nth(rig, "tcp up", 0), down = nth(rig, retired, 0);
  ASSERT_TRUE(up && down);
  EXPECT_LE(*down - *up, kRetireWithin);
  EXPECT_EQ(rig.s->NumPaths(), 1);
  EXPECT_TRUE(testing::echoes(*rig.s, 10'000, 3s));
  EXPECT_FALSE(rig.s->Done().IsSet()) << rig.s->Err().text();
}

TEST(Retire, SwappedDialsRetireWithinTheCheckAndAreNotSickness) {
  testServer srv;
  auto udp = srv.udpDialer();
  auto tcp = srv.tcpDialer();
  clientRig rig(srv, {{udp, "udp"}});
  ASSERT_TRUE(rig.s) << rig.setupErr;
  // Each label's paths are retired twice while young: were that counted as dying young, the
  // label's next path would be left out of Stats.
  struct Swap {
    std::shared_ptr<const transport::Dialer> dialer;
    const char* label;
    const char* retired;
    size_t upsBefore;  // paths of the new label that came up before
  } swaps[] = {{tcp, "tcp", "udp", 0}, {udp, "udp", "tcp", 1},
               {tcp, "tcp", "udp", 1}, {udp, "udp", "tcp", 2}};
  for (size_t i = 0; i < std::size(swaps); ++i) {
    const auto& sw = swaps[i];
    SCOPED_TRACE("swap " + std::to_string(i) + " to " + sw.label);
    ASSERT_FALSE(rig.s->SetDials({{sw.dialer, sw.label}}));
    std::string retired = std::string(sw.retired) + " down: endpoint dropped from the config";
    size_t nthRetire = i / 2;  // each label is retired every other swap
    ASSERT_TRUE(waitFor([&] { return rig.count(retired) == nthRetire + 1; }, 3s));
    auto up = nth(rig, std::string(sw.label) + " up", sw.upsBefore);
    auto down = nth(rig, retired, nthRetire);
    ASSERT_TRUE(up && down);
    EXPECT_LE(*down - *up, kRetireWithin);
    EXPECT_EQ(rig.s->NumPaths(), 1);
    auto st = rig.s->Stats();
    ASSERT_EQ(st.Paths.size(), 1u);
    EXPECT_EQ(st.Paths[0].Label, sw.label);
    EXPECT_EQ(st.Resumes, i + 1);
  }
  EXPECT_TRUE(testing::echoes(*rig.s, 10'000, 3s));
  EXPECT_FALSE(rig.s->Done().IsSet()) << rig.s->Err().text();
}

}  // namespace
}  // namespace halvik::session
