// halvik-helper as a user runs it: "debug" on a temporary data folder, driven by "ctl".
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "base/context.h"
#include "base/socket.h"
#include "support/read_to_end.h"
#include "support/shared_dir.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A code of -1 stands for a program that did not exit by itself, for example one ended by a
// signal.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Starts the program with extra environment entries; its standard streams are pipes.
struct Child {
  // The descriptors are this process's ends of the pipes: `in` is written to, `out` and `err` are
  // read. Whoever holds a Child has to close them and wait for the pid.
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Entries in env are added to this process's environment. The caller gets the three pipe ends and
// a running process, and must reap it.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Closes all six original ends in the child, after the dup2 steps that need them. If the child
  // kept the write end of its own standard input, it would not see the end of the input when the
  // parent closes its side.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<std::string> envStrings(env);
  // An inherited HALVIK_DATA_DIR is left out, so that the test's folder is the one the program
  // sees.
  for (char** e = environ; *e; e++)
    if (!std::string_view(*e).starts_with("HALVIK_DATA_DIR=")) envStrings.emplace_back(*e);
  std::vector<std::string> argStrings(args);
  // The pointers are taken after both string vectors are complete: a vector that grows moves its
  // strings, and the pointers into them would dangle. The exec interface also wants each list
  // closed by a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child c;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH, so
  // argv[0] has to be a path.
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0) << argv[0];
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed above in this process; a write end kept open here would stop
  // drain from reaching the end of the output.
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads until the end or an error and closes the descriptor, so the caller must not use it again.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) s.append(buf, size_t(n));
  ::close(fd);
  return s;
}

// Runs the program to its end with the given standard input.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& input = "") {
  // All three streams are served at the same time: one thread writes the input, one reads the
  // errors, and this one reads the output. Done one after the other, a full pipe could block the
  // child and this process on each other.
  Child c = spawn(args, env);
  std::thread feed([&] {
    (void)!::write(c.in, input.data(), input.size());
    ::close(c.in);
  });
  Outcome o;
  std::thread errReader([&] { o.err = drain(c.err); });
  o.out = drain(c.out);
  errReader.join();
  feed.join();
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  // waitpid comes after the streams have ended, so the child cannot be stuck on a full pipe while
  // it is waited for.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// The config form the program reads: the scheme followed by the JSON text in base64url. The JSON
// is not checked, which lets tests wrap broken configs.
std::string uriOf(const std::string& json) {
  return "halvik://" +
         halvik::base::EncodeBase64URL(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

// A 32-byte key with every byte equal to seed, so different seeds give different, repeatable keys.
std::string key(uint8_t seed) { return halvik::base::EncodeBase64URL(std::vector<uint8_t>(32, seed)); }

class HelperCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = halvik::testing::programPath("halvik-helper");
    ASSERT_TRUE(fs::exists(bin_)) << bin_;
    root_ = halvik::testing::makeTempDir("cli");
    ASSERT_FALSE(root_.empty());
    // The data folder is named but not created: the program has to make it, and one test puts a
    // file in its way.
    dir_ = root_ / "data";
    env_ = {"HALVIK_DATA_DIR=" + dir_.string()};
  }
  void TearDown() override {
    // The service goes first, so that it cannot write into the folder while it is being removed.
    stopService();
    fs::remove_all(root_);
  }

  std::string sock() const { return (dir_ / "helper.sock").string(); }

  // Starts "debug" and waits for it to answer.
  void startService() {
    service_ = spawn({bin_, "debug"}, env_);
    ::close(service_.in);
    ::close(service_.out);
    // Up to 500 tries 10 ms apart, about 5 s in all.
    for (int i = 0; i < 500; i++) {
      struct stat st {};
      // The mode is part of the test for readiness. bind creates the file with 0777 less the
      // umask, 0755 for a umask of 022, so neither a stale socket from an earlier run nor one
      // whose mode is still to be set passes for a service that answers.
      if (::stat(sock().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0666)
        return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service did not come up";
  }
  void stopService() {
    // Does nothing when no service runs, so TearDown can call it after a test that has already
    // reaped the process.
    if (service_.pid <= 0) return;
    ::kill(service_.pid, SIGTERM);
    ::waitpid(service_.pid, nullptr, 0);
    ::close(service_.err);
    // Forgets the pid, because the system may give a reaped number to another process and a second
    // kill would hit that one.
    service_.pid = -1;
  }

  // Uses the same environment as the service, so both derive the same socket path from the data
  // folder.
  Outcome ctl(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{bin_, "ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env_, input);
  }

  // One exchange over a raw connection: sends bytes as they are, then ends the sending side.
  std::string raw(const std::string& bytes) {
    auto c = halvik::base::DialUnix(halvik::base::Context::Background(), sock());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return "";
    // Writes from a thread of its own while the answer is read: the service may answer and stop
    // reading before a long request has gone out. Ending the sending side tells it that an
    // unfinished line is complete.
    std::thread writer([&] {
      // The service stops reading at its limit; the rest may fail to go out.
      (void)c->Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      (void)c->CloseWrite();
    });
    std::string answer = halvik::testing::readToEnd(*c);
    writer.join();
    return answer;
  }

  std::string bin_;
  fs::path root_, dir_;
  std::vector<std::string> env_;
  // Holds the running "debug" process. Its input and output are closed right after the start; err
  // stays open until the service is stopped.
  Child service_;
};

TEST_F(HelperCLI, ModesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The usage text goes to standard error, and only when no mode is given. An unknown mode gives
  // the same code 2 without a word, and "Version" shows that modes are case-sensitive.
  const Case cases[] = {
      {{"version"}, 0, "0.4.1\n", ""},
      {{}, 2, "", "usage: halvik-helper install | uninstall | debug | ctl [json] | version\n"},
      {{"bogus"}, 2, "", ""},
      {{"Version"}, 2, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{bin_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = run(argv, env_);
    EXPECT_EQ(o.code, c.code) << argv.size();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(HelperCLI, CtlWithoutAServiceFails) {
  Outcome o = ctl({"{}"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.ends_with("\n")) << o.err;
  // The message must name the socket path, so that a user can see where the service was expected.
  EXPECT_NE(o.err.find(sock()), std::string::npos) << o.err;
}

TEST_F(HelperCLI, DebugFailsWhenTheDataFolderCannotBeMade) {
  // A regular file at the folder's path makes the creation fail whatever rights the test runs
  // with.
  std::ofstream(dir_) << "in the way";
  Outcome o = run({bin_, "debug"}, env_);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("mkdir " + dir_.string() + ": not a directory"), std::string::npos) << o.err;
}

TEST_F(HelperCLI, ControlExchanges) {
  // A socket file left by a crashed run.
  fs::create_directories(dir_);
  {
    // Closing a bound socket does not remove its file, so this leaves just what a crash would. The
    // service has to replace it, or its own bind would fail with the address in use.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(fd);
  }
  startService();

  // A full version 1 config without a transports entry; the expected answers show "udp" filled in
  // for it.
  const std::string good = uriOf(R"({"v":1,"n":"home","s":"203.0.113.5:443","sp":")" + key(1) +
                                 R"(","k":")" + key(2) + "\"}");
  const std::string unknownEmpty = "{\"err\":\"unknown op \\\"\\\"\"}\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string want;
  };
  // The rows also fix how ctl builds a request: several arguments are joined by one space, so "no"
  // and "pe" become "no pe", and without arguments the request is read from standard input with
  // the white space around it ignored. Member names match in any case, and a "#label" after the
  // config is dropped.
  const Case cases[] = {
      {{"{\"op\":\"nope\"}"}, "", "{\"err\":\"unknown op \\\"nope\\\"\"}\n"},
      {{"{}"}, "", unknownEmpty},
      {{"null"}, "", unknownEmpty},
      {{"{\"OP\":\"parse\"}"}, "", "{\"err\":\"not a halvik:// config\"}\n"},
      {{"{\"op\":", "\"no", "pe\"}"}, "", "{\"err\":\"unknown op \\\"no pe\\\"\"}\n"},
      {{}, "  {\"op\":\"nope\"}\n\n", "{\"err\":\"unknown op \\\"nope\\\"\"}\n"},
      {{"{\"op\":\"start\"}"}, "", "{\"err\":\"not a halvik:// config\"}\n"},
      {{"{\"op\":\"parse\",\"uri\":\"" + good + "\"}"}, "",
       "{\"config\":{\"access\":\"\",\"name\":\"home\",\"server\":\"203.0.113.5:443\","
       "\"transports\":\"udp\"}}\n"},
      {{"{\"op\":\"parse\",\"uri\":\"" + good + "#label\"}"}, "",
       "{\"config\":{\"access\":\"\",\"name\":\"home\",\"server\":\"203.0.113.5:443\","
       "\"transports\":\"udp\"}}\n"},
      {{"{\"op\":\"parse\",\"uri\":\"http://x\"}"}, "", "{\"err\":\"not a halvik:// config\"}\n"},
      {{"{\"op\":\"parse\",\"uri\":\"" + uriOf(R"({"v":3})") + "\"}"}, "",
       "{\"err\":\"config: version 3 is not supported\"}\n"},
      {{"{\"op\":\"parse\",\"uri\":\"" + uriOf(R"({"v":1,"s":"a:1"})") + "\"}"}, "",
       "{\"err\":\"config: server, server key and client key are required\"}\n"},
      {{"{\"op\":\"parse\",\"uri\":\"halvik://%%%\"}"}, "",
       "{\"err\":\"config: illegal base64 data at input byte 0\"}\n"},
  };
  for (const Case& c : cases) {
    Outcome o = ctl(c.args, c.input);
    // An answer with "err" still gives code 0: the exit code tells whether the exchange took place
    // and not whether the request succeeded.
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.want) << (c.args.empty() ? c.input : c.args[0]);
    EXPECT_EQ(o.err, "");
  }

  // Without a trailing line feed, the request is still answered.
  EXPECT_EQ(raw("{\"op\":\"nope\"}"), "{\"err\":\"unknown op \\\"nope\\\"\"}\n");
  // Only the first line counts.
  EXPECT_EQ(raw("{\"op\":\"a\"}\n{\"op\":\"b\"}\n"), "{\"err\":\"unknown op \\\"a\\\"\"}\n");
  // A request longer than the limit is cut there and fails to parse.
  std::string big = "{\"op\":\"" + std::string((1 << 20) + 100, 'a') + "\"}\n";
  std::string answer = raw(big);
  EXPECT_TRUE(answer.starts_with("{\"err\":\"json: parse error")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("\"}\n"));
  // A parse error that quoted its input would send about 1 MiB back.
  EXPECT_LT(answer.size(), 1000u) << "the error need not echo the request";
  // Nothing sent, nothing answered.
  EXPECT_EQ(raw(""), "");
}

// Reads the resident size from /proc. The number follows the 6 characters of "VmRSS:"; stol skips
// the blanks before it and stops at the unit. Gives -1 when the process is gone.
long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Control connections that each send 1 MiB without a line end: 64 are served at once and the
// rest wait in the listen backlog, large requests parse one at a time, so the helper's memory
// stays within some 64 MiB of request lines and one parse; each gets its parse error, and a
// request sent in the middle of them is answered.
TEST_F(HelperCLI, ConnectionsSendingAMebibyteWithoutALineEndKeepMemoryBounded) {
  startService();
  ASSERT_GT(service_.pid, 0);
  const pid_t pid = service_.pid;
  const long base = residentKB(pid);
  ASSERT_GT(base, 0);
  std::atomic<long> peak{base};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      // Only this thread changes peak, so reading and then storing loses no update. A -1 from
      // residentKB cannot lower it.
      peak = std::max(peak.load(), residentKB(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  // More than twice the 64 connections served at once, so that many have to wait in the backlog.
  constexpr int kConns = 150;
  // An unfinished string member: the parser copies the whole text before it fails.
  const std::string flood = "{\"op\":\"" + std::string(1 << 20, 'a');
  std::atomic<int> parseErrors{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kConns; i++)
    senders.emplace_back([&] {
      auto c = halvik::base::DialUnix(halvik::base::Context::Background(), sock());
      if (!c.ok()) return;
      // Bounds a connection that gets no answer; it then adds nothing to parseErrors and the count
      // below fails instead of the test hanging.
      c->SetDeadline(halvik::base::Now() + 60s);
      (void)c->Write(std::span(reinterpret_cast<const uint8_t*>(flood.data()), flood.size()));
      std::string answer = halvik::testing::readToEnd(*c);
      if (answer.starts_with("{\"err\":\"json: parse error")) parseErrors++;
    });
  // Gives the senders time to occupy the helper, so the small request arrives in the middle of the
  // flood.
  std::this_thread::sleep_for(100ms);
  Outcome o = ctl({"{\"op\":\"nope\"}"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"err\":\"unknown op \\\"nope\\\"\"}\n");
  for (auto& t : senders) t.join();
  // Sampling goes on until all senders are done, so the peak covers the whole flood.
  sampling = false;
  sampler.join();
  std::printf("helper resident kB: %ld at the start, %ld at the peak, %ld after\n", base, peak.load(),
              residentKB(pid));
  EXPECT_EQ(parseErrors.load(), kConns);
  // The bound is 100 MiB. Holding all 150 request lines at once would take about 150 MiB, so the
  // check fails if the limit on served connections stops working.
  EXPECT_LT(peak.load() - base, 100 * 1024) << "kB at the start: " << base;
  EXPECT_EQ(ctl({"{\"op\":\"nope\"}"}).code, 0) << "the helper answers after the flood";
}

// SIGINT and SIGTERM end the debug mode the way a service stop does: the control socket is
// closed and its file removed, and the process exits with 0.
TEST_F(HelperCLI, StopSignalsEndTheDebugModeCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    startService();
    ASSERT_GT(service_.pid, 0);
    ASSERT_EQ(ctl({"{\"op\":\"nope\"}"}).code, 0) << "serving before the signal";
    ASSERT_EQ(::kill(service_.pid, sig), 0);
    int status = 0;
    // Reaped here and not in stopService, because the test needs the exit status.
    ASSERT_EQ(::waitpid(service_.pid, &status, 0), service_.pid);
    // Keeps TearDown and the next round from signalling a process that has already been reaped.
    service_.pid = -1;
    const std::string err = drain(service_.err);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
    // WEXITSTATUS has a meaning only for a process that exited by itself, so the code is read
    // under that condition.
    if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_FALSE(fs::exists(sock())) << "socket file left behind";
    EXPECT_EQ(ctl({"{}"}).code, 1) << "nothing answers any more";
  }
}

// "install" and "uninstall" against a unit folder of the test's own: no systemd needed.
TEST_F(HelperCLI, InstallThenUninstallWritesAndRemovesTheUnit) {
  const fs::path units = root_ / "units";
  fs::create_directories(units);
  std::vector<std::string> env = env_;
  // Sends the unit file to the test's folder, in place of the system's own.
  env.push_back("HALVIK_UNIT_DIR=" + units.string());
  const fs::path unit = units / "HalvikHelper.service";

  Outcome o = run({bin_, "install"}, env);
  EXPECT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(fs::exists(unit));
  std::ifstream in(unit);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The unit must hold the canonical path, in quotes so that a space in it does not split the
  // command. The line feeds on both sides make the whole line count.
  EXPECT_NE(text.find("\nExecStart=\"" + fs::canonical(bin_).string() + "\" debug\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos) << text;

  o = run({bin_, "uninstall"}, env);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(unit));

  // A second removal finds no unit and must say so with code 1 rather than pass in silence.
  o = run({bin_, "uninstall"}, env);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("open service HalvikHelper: no such file or directory\n"), std::string::npos)
      << o.err;
}

}  // namespace
