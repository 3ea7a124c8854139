// An upload that is still reading a segment when the records are wiped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "upload_rig.h"

namespace halvik::telemetry {
namespace {

using testing::Upload;

TEST_F(Upload, RecordsWipedWhileTheyWereReadAreNotSent) {
  // A segment that is a pipe holds the upload in its read until the test closes the pipe.
  const std::string pipe = (logs() / "00000000000000000001.seg").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int fd = ::open(pipe.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> entry;
  appendEntry(entry, std::vector<uint8_t>(20, 1));
  ASSERT_EQ(::write(fd, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));

  base::Result<uint64_t> n = uint64_t{99};
  std::thread up([&] { n = upload(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the upload is reading the pipe
  col->SetEnabled(false);  // the user turns logging off and on again
  col->SetEnabled(true);
  ::close(fd);
  up.join();
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(opens, 0);
}

}  // namespace
}  // namespace halvik::telemetry
