// Paths of a label that keep dying young: the server cuts the client's TCP path again and
// again, its keeper joins again each time, and Stats leaves the label's paths out after two
// young deaths in a row until one of them has lived 12 s.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_server.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::clientRig;
using testing::testServer;
using testing::waitFor;

// The server's path for the client's TCP dial, once it is there.
std::shared_ptr<path> serverStreamPath(Session& server) {
  std::lock_guard lk(server.lock());
  for (const auto& p : server.pathsLocked())
    if (p->reliable) return p;
  return nullptr;
}

std::shared_ptr<path> clientPath(Session& client, const std::string& label) {
  std::lock_guard lk(client.lock());
  for (const auto& p : client.pathsLocked())
    if (p->label == label) return p;
  return nullptr;
}

// The client's TCP path sees its end of stream, or a reset, whichever comes first.
size_t tcpDowns(clientRig& rig) {
  auto ev = rig.pathEvents();
  return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), [](const auto& e) {
    return e.text.rfind("tcp down: ", 0) == 0;
  }));
}

TEST(Sickness, YoungDeathsHideTheLabelUntilAPathLives) {
  testServer srv;
  clientRig rig(srv, {{srv.udpDialer(), "udp"}, {srv.tcpDialer(), "tcp"}});
  ASSERT_TRUE(rig.s) << rig.setupErr;
  ASSERT_TRUE(waitFor([&] { return rig.s->NumPaths() == 2; }, 3s));
  auto server = srv.only();
  ASSERT_NE(server, nullptr);

  struct Step {
    bool age;  // the client's TCP path is made 12 s old
    bool cut;  // then the server drops its end of it
    bool listed;
  } steps[] = {
      {false, false, true},  // both paths listed from the start
      {false, true, true},   // one young death
      {false, true, false},  // two in a row: left out, though up
      {true, false, true},   // the path has lived long enough: listed, count cleared
      {false, true, true},   // an old path's death does not count
      {false, true, true},   // so one young death after it is the first
      {false, true, false},
  };
  const std::vector<std::string> both{"tcp", "udp"}, udpOnly{"udp"};
  size_t cuts = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.age) {
      auto p = clientPath(*rig.s, "tcp");
      ASSERT_NE(p, nullptr);
      std::lock_guard lk(rig.s->lock());
      p->times.joined -= 12s;
    }
    if (step.cut) {
      std::shared_ptr<path> end;
      ASSERT_TRUE(waitFor([&] { return (end = serverStreamPath(*server)) != nullptr; }, 3s));
      server->removePath(end, base::New("test: cut"));
      ++cuts;
      ASSERT_TRUE(waitFor([&] { return rig.count("tcp up") == cuts + 1 && rig.s->NumPaths() == 2; },
                          3s));
      EXPECT_EQ(tcpDowns(rig), cuts);
    }
    auto st = rig.s->Stats();
    std::vector<std::string> labels;
    int64_t window = 0;
    base::Duration rtt = st.Paths.empty() ? 0s : st.Paths[0].SmoothedRTT;
    for (const auto& p : st.Paths) {
      labels.push_back(p.Label);
      window += p.Window;
      rtt = std::min(rtt, p.SmoothedRTT);
    }
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, step.listed ? both : udpOnly);
    EXPECT_EQ(rig.s->NumPaths(), 2);
    // The totals cover the listed paths only.
    EXPECT_EQ(st.Window, window);
    EXPECT_EQ(st.SmoothedRTT, rtt);
  }
  EXPECT_EQ(rig.count("udp up"), 1u);
  EXPECT_EQ(rig.s->Stats().Resumes, 1 + cuts);
  EXPECT_FALSE(rig.s->Done().IsSet()) << rig.s->Err().text();
}

}  // namespace
}  // namespace halvik::session
