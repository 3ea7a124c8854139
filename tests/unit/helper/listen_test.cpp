/*
 * Runs the helper's listening side on a real Unix socket, and the ctl client against it. The
 * service tests mostly follow one path: listen() binds the socket, serve() runs on its own thread,
 * clients dial the path, and closing the listener lets serve() return so that its thread can be
 * joined. Log lines are collected under a mutex, because service threads may write them while the
 * test reads; two tests poll them to learn what state the service has reached. The ctl tests put a
 * one-shot server in the service's place, or nothing at all.
 */
#include "helper/listen.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "helper/ctl.h"
#include "support/read_to_end.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace halvik::helper {
namespace {

namespace fs = std::filesystem;

// A temporary data folder, named in HALVIK_DATA_DIR for the test's duration.
class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = halvik::testing::makeTempDir("listen");
    ASSERT_FALSE(root_.empty());
    // Neither of these two levels exists yet, so listen() has to create them unless a test does so
    // first.
    dir_ = root_ / "data" / "Halvik";
    ::setenv("HALVIK_DATA_DIR", dir_.c_str(), 1);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is taken out before log_ and logMu_ are
    // destroyed.
    base::SetLogSink({});
    ::unsetenv("HALVIK_DATA_DIR");
    fs::remove_all(root_);
  }
  std::string sock() const { return (dir_ / "helper.sock").string(); }
  // Returns a copy, so a caller can loop over it without the lock while service threads go on
  // appending.
  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(logMu_);
    return log_;
  }

  fs::path root_, dir_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// The service's answer to one ctl exchange.
std::string ask(const std::string& sock, const std::string& request) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  base::Error err = ctl(request, out, sock);
  // Closing the stream brings buf and len up to date. The buffer then belongs to this function,
  // which copies it and frees it.
  std::fclose(out);
  std::string answer(buf, len);
  std::free(buf);
  EXPECT_FALSE(err) << err.text();
  return answer;
}

// Leaves a socket file behind the way a crashed run does.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
  // bind creates the file and closing the descriptor does not remove it, so the path remains with
  // nobody listening on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::close(fd);
}

TEST_F(ListenTest, ServesConcurrentClientsUntilClosed) {
  auto l = listen();
  ASSERT_TRUE(l.ok()) << l.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket takes write permission on Linux, so this mode lets every local
  // user in.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // Others get the search bit alone: enough to reach the socket by its path, but not to list the
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("halvik-helper 0.4.1 on " + sock() + "\n")) << lines[0];

  std::thread server([&] { serve(l->h, l->listener); });
  std::vector<std::thread> clients;
  // Sized before the threads start and not resized afterwards, so each client can write its own
  // element without a lock.
  std::vector<std::string> answers(8);
  for (size_t i = 0; i < answers.size(); i++)
    clients.emplace_back([&, i] { answers[i] = ask(sock(), "{\"op\":\"n" + std::to_string(i) + "\"}"); });
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < answers.size(); i++)
    EXPECT_EQ(answers[i], "{\"err\":\"unknown op \\\"n" + std::to_string(i) + "\\\"\"}\n");

  ASSERT_FALSE(l->listener.Close());
  server.join();  // returns silently once the listener is closed
  // Still the start-up line alone: neither the eight exchanges nor the close may add to the log.
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(ListenTest, StaleSocketFilesDoNotStopStartUp) {
  fs::create_directories(dir_);
  for (bool crashedSocket : {true, false}) {
    if (crashedSocket)
      leaveStaleSocket(sock());
    else
      std::ofstream(sock()) << "left over";
    auto l = listen();
    ASSERT_TRUE(l.ok()) << l.error().text();
    std::thread server([&] { serve(l->h, l->listener); });
    // A real answer shows that the path leads to the new listener, which a successful listen()
    // alone would not. The request has no op, so the name quoted in the error is empty.
    EXPECT_EQ(ask(sock(), "{}"), "{\"err\":\"unknown op \\\"\\\"\"}\n");
    l->listener.Close();
    server.join();
  }
}

TEST_F(ListenTest, SecondHelperLeavesARunningOnesSocketAlone) {
  auto first = listen();
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::thread server([&] { serve(first->h, first->listener); });
  auto second = listen();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "another halvik-helper is running on " + sock());
  // Had the second call replaced the socket file, this dial would no longer reach the first
  // listener.
  EXPECT_EQ(ask(sock(), "{\"op\":\"still\"}"), "{\"err\":\"unknown op \\\"still\\\"\"}\n");
  first->listener.Close();
  server.join();
}

TEST_F(ListenTest, ServeEndsTheExchangesItStartedBeforeItReturns) {
  auto l = listen();
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread server([&] { serve(l->h, l->listener); });
  // A client that never sends its line keeps its exchange waiting for 30 s.
  auto quiet = base::DialUnix(base::Context::Background(), sock());
  ASSERT_TRUE(quiet.ok()) << quiet.error().text();
  // Connections are accepted in the order they arrived, so an answer here shows that the quiet one
  // has already been accepted when the listener closes.
  EXPECT_EQ(ask(sock(), "{\"op\":\"x\"}"), "{\"err\":\"unknown op \\\"x\\\"\"}\n");
  l->listener.Close();
  server.join();
  // The exchange was ended and its task waited for: the client sees the end at once.
  quiet->SetDeadline(base::Now() + std::chrono::seconds(5));
  uint8_t byte = 0;
  auto n = quiet->Read(std::span(&byte, 1));
  ASSERT_FALSE(n.ok());
  // The end of the stream and not a timeout: the service closed the connection long before the 30
  // s wait could run out.
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().text();
}

TEST_F(ListenTest, ConnectionsPastTheCapWaitUntilOneEnds) {
  auto l = listen();
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread server([&] { serve(l->h, l->listener); });
  // Idle connections that never send a line fill every slot.
  std::vector<base::Socket> idle;
  // As many connections as the cap named in the log line below. The vector keeps them open, so
  // that each goes on holding its slot.
  for (int i = 0; i < 64; i++) {
    auto c = base::DialUnix(base::Context::Background(), sock());
    ASSERT_TRUE(c.ok()) << c.error().text();
    idle.push_back(std::move(*c));
  }
  auto sawCap = [&] {
    for (const std::string& line : logLines())
      if (line.find("control: 64 connections open, the next one waits") != std::string::npos) return true;
    return false;
  };
  // A dial succeeds before the service accepts it, so only the log line proves that all 64 slots
  // are taken. The wait lasts at most about 500 * 10 ms = 5 s.
  for (int i = 0; i < 500 && !sawCap(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sawCap());

  auto late = base::DialUnix(base::Context::Background(), sock());
  ASSERT_TRUE(late.ok()) << "the connection waits in the backlog: " << late.error().text();
  const std::string request = "{\"op\":\"late\"}\n";
  ASSERT_FALSE(late->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())));
  uint8_t buf[512];
  // Silence for 300 ms counts as waiting. The request is already sent and stays buffered until the
  // service accepts the connection.
  late->SetDeadline(base::Now() + std::chrono::milliseconds(300));
  EXPECT_FALSE(late->Read(buf).ok()) << "answered past the cap";

  idle.front().Close();  // one slot frees up
  // A later deadline makes the same connection readable again after the timed-out read, and the
  // request need not be sent twice.
  late->SetDeadline(base::Now() + std::chrono::seconds(10));
  EXPECT_EQ(halvik::testing::readToEnd(*late), "{\"err\":\"unknown op \\\"late\\\"\"}\n");

  for (auto& c : idle) c.Close();
  l->listener.Close();
  server.join();
}

TEST_F(ListenTest, FailsWhenTheDataFolderCannotBeMade) {
  fs::create_directories(root_ / "data");
  // A plain file takes the place of the last path component, so the folder can be neither created
  // nor used.
  std::ofstream(dir_) << "a file where the folder should be";
  auto l = listen();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().text(), "mkdir " + dir_.string() + ": not a directory");
}

TEST_F(ListenTest, AcceptWaitsOutADescriptorShortage) {
#if defined(HALVIK_ASAN)
  // The sanitizer runtime probes memory through a pipe of its own; with every descriptor in use
  // its checks misfire. The release and TSan builds run this test.
  GTEST_SKIP() << "needs free descriptors inside the sanitizer runtime";
#endif
  auto l = listen();
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread server([&] { serve(l->h, l->listener); });
  // Ends the service on every way out of the test. A failed ASSERT returns early, and destroying a
  // thread that is still joinable would terminate the process. It is declared after l and server,
  // so it is destroyed before them.
  struct StopOnExit {
    Listening& l;
    std::thread& t;
    ~StopOnExit() {
      l.listener.Close();
      t.join();
    }
  } stop{*l, server};

  // Use up the descriptors but the few the client needs, so that the service cannot accept.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // At most 4096, so that the filler loop stays short where the limit is huge; min never raises
  // it. Only the soft limit changes, which can be put back without privileges.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  std::optional<base::Socket> client;
  // Gives back one descriptor at a time, 8 at most, and stops at the first dial that succeeds. Any
  // more to spare would let the service accept and the shortage would not show.
  for (int spare = 1; spare <= 8 && !client; spare++) {
    ::close(filler.back());
    filler.pop_back();
    auto c = base::DialUnix(base::Context::Background(), sock());
    if (c.ok()) client = std::move(*c);
  }
  auto sawShortage = [&] {
    for (const std::string& line : logLines())
      if (line.find("too many open files") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 500 && client && !sawShortage(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Descriptors and limit come back before the assertions, so an early return cannot starve later
  // tests, and the service can accept again.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(client.has_value()) << "no descriptor left for the client";
  ASSERT_TRUE(sawShortage());

  // The loop is still there and answers once descriptors are back.
  const std::string request = "{\"op\":\"late\"}\n";
  ASSERT_FALSE(client->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())));
  client->SetDeadline(base::Now() + std::chrono::seconds(10));
  EXPECT_EQ(halvik::testing::readToEnd(*client), "{\"err\":\"unknown op \\\"late\\\"\"}\n");
}

// A one-shot stand-in for the service that records the line it got.
struct FakeService {
  explicit FakeService(const std::string& path, std::string reply) {
    auto l = base::ListenUnix(path);
    EXPECT_TRUE(l.ok());
    listener = std::move(*l);
    // The lambda uses listener through this, so listener is set first and the object must not move
    // while the thread runs. The reply is copied because the parameter is gone once the
    // constructor returns.
    thread = std::thread([this, reply] {
      auto c = listener.Accept();
      if (!c.ok()) return;
      uint8_t buf[4096];
      // The line may arrive in several pieces, so reading goes on until a line feed is seen or a
      // read fails.
      while (received.find('\n') == std::string::npos) {
        auto n = c->Read(buf);
        if (!n.ok()) break;
        received.append(reinterpret_cast<char*>(buf), *n);
      }
      c->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      c->Close();
    });
  }
  ~FakeService() {
    // wait() may have joined the thread already, and a second join would throw.
    if (thread.joinable()) thread.join();
    listener.Close();
  }
  // The line the client sent, once the exchange is over.
  std::string wait() {
    // The join puts the thread's writes before this read, so received needs no lock. It can be
    // called once only.
    thread.join();
    return received;
  }
  base::Listener listener;
  std::thread thread;
  std::string received;
};

TEST_F(ListenTest, CtlSendsOneTrimmedLineAndCopiesTheAnswer) {
  fs::create_directories(dir_);
  struct Case {
    std::string request, reply, wantSent;
  };
  // Blanks and line ends around the request go, the blank inside "a b" stays, and one line feed is
  // added. The reply is copied byte for byte, even past its first line feed.
  const Case cases[] = {
      {" \t{\"op\":\"x\"} \r\n", "{\"a\":1}\n", "{\"op\":\"x\"}\n"},
      {"{\"op\": \"a b\"}", "not json, two\nlines", "{\"op\": \"a b\"}\n"},
      {"", "", "\n"},  // a service that closes without answering prints nothing
  };
  for (const Case& c : cases) {
    FakeService service(sock(), c.reply);
    EXPECT_EQ(ask(sock(), c.request), c.reply);
    EXPECT_EQ(service.wait(), c.wantSent);
  }
}

TEST_F(ListenTest, CtlFailsWithoutAService) {
  std::FILE* out = std::tmpfile();
  base::Error err = ctl("{}", out, sock());
  std::fclose(out);
  ASSERT_TRUE(err);
  // Only the socket's path is required in the message, so the rest of its wording is free to
  // change.
  EXPECT_NE(err.text().find(sock()), std::string::npos) << err.text();
}

}  // namespace
}  // namespace halvik::helper
