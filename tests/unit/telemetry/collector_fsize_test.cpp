// A record torn by a full disk (a file size limit stands in for one).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "collector_rig.h"

namespace halvik::telemetry {
namespace {

namespace fs = std::filesystem;
using Events = testing::collectorRig;

TEST_F(Events, AShortWriteEndsItsSegmentSoThatLaterRecordsStayReadable) {
  col->SetEnabled(true);
  col->Event("start", {});
  const auto first = fs::file_size(logs() / segmentNames()[0]);
  // A file size limit stands in for a full disk: the next entry is torn after 50 bytes.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* prev = std::signal(SIGXFSZ, SIG_IGN);
  rlimit low = old;
  low.rlim_cur = first + 50;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  col->Event("stats", {{"count", 1}});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, prev);
  ASSERT_EQ(fs::file_size(logs() / segmentNames()[0]), first + 50);

  col->Event("stats", {{"count", 2}});
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["k"], "start");
  EXPECT_EQ(recs[1]["count"], 2);
  EXPECT_EQ(segmentNames().size(), 2u);
}

}  // namespace
}  // namespace halvik::telemetry
