// Unix-domain stream sockets: listen, dial, exchange, and the socket file's removal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/context.h"
#include "base/socket.h"
#include "support/loopback.h"

namespace halvik::base {
namespace {

using testing::bytesOf;

TEST(UnixSocket, ListenDialExchangeAndCleanUp) {
  std::string path = ::testing::TempDir() + "halvik-sock-" + std::to_string(getpid());
  ::unlink(path.c_str());
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l->Addr(), path);
  EXPECT_FALSE(ListenUnix(path).ok()) << "a second listener on a path in use";
  auto c = DialUnix(Context::Background(), path);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto s = l->Accept();
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_FALSE(c->Write(bytesOf("{\"op\":\"status\"}\n")));
  ASSERT_FALSE(c->CloseWrite());
  uint8_t b[16];
  ASSERT_FALSE(s->ReadFull(b));
  EXPECT_TRUE(Is(s->Read(b).error(), ErrEOF));
  ASSERT_FALSE(l->Close());
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the socket file is left behind";
  auto gone = DialUnix(Context::Background(), path);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text().rfind("dial unix " + path + ": connect: ", 0), 0u)
      << gone.error().text();
}

}  // namespace
}  // namespace halvik::base
