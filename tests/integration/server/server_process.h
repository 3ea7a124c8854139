// halvik-server run as a child process for the integration tests: a config in a fresh folder
// with every listener on a free loopback port, the bound addresses read from its log, and
// SIGTERM at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "base/rand.h"
#include "crypto/keys.h"
#include "support/read_file.h"
#include "token/issue.h"

extern char** environ;

namespace halvik::server::testing {

inline crypto::KeyPair randomKeyPair() {
  std::array<uint8_t, 32> priv{};
  base::SecureRandom(priv);
  return *crypto::KeyPairFromPrivate(priv);
}

class serverProcess;

// A server of a fleet: its store ("" for a SQLite file of its own) and the server whose keys
// (server, REALITY, operator and listed client) it shares.
struct fleetSettings {
  std::string db;
  const serverProcess* keysOf = nullptr;
};

class serverProcess {
 public:
  // fallback: the site that REALITY relays unauthenticated visitors to; settings: more members
  // of the config ("name":value pairs, each followed by a comma), realitySettings the same
  // inside "reality"; launcher: a command line that runs the server as its last arguments
  // (the folder is then open to every user, for a launcher that changes the user).
  explicit serverProcess(const std::string& fallback = "127.0.0.1:9", const std::string& settings = "",
                         const std::string& realitySettings = "", const fleetSettings& fleet = {},
                         std::vector<std::string> launcher = {})
      : launcher_(std::move(launcher)) {
    dir = std::filesystem::temp_directory_path() /
          ("halvik_server_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (!launcher_.empty())
      std::filesystem::permissions(dir, std::filesystem::perms::all, std::filesystem::perm_options::replace);
    key = randomKeyPair();
    realityKey = randomKeyPair();
    op = *token::NewSigningKey();
    client = randomKeyPair();
    if (fleet.keysOf) {
      key = fleet.keysOf->key;
      realityKey = fleet.keysOf->realityKey;
      op = fleet.keysOf->op;
      client = fleet.keysOf->client;
    }
    db = fleet.db.empty() ? (dir / "db.sqlite").string() : fleet.db;
    std::ofstream(dir / "server.json")
        << R"({"udp":["127.0.0.1:0"],"tcp":["127.0.0.1:0"],)"
        << settings << R"("reality":{)" << realitySettings << R"("listen":["127.0.0.1:0"],"key":")"
        << base::EncodeBase64URL(realityKey.Private)
        << R"(","site":"www.example.com","fallback":")" << fallback << R"(","short_ids":["1234"]},)"
        << R"("key":")" << base::EncodeBase64URL(key.Private) << R"(","operator_key":")"
        << base::EncodeBase64URL(op.Private) << R"(","allow":[")" << base::EncodeBase64URL(client.Public)
        << R"("],"db":")" << db << R"(","logs":")" << (dir / "logs").string()
        << R"(","places":["de","nl"],"version":"3.1.4","emergency":"halvik://emergency",)"
        << R"("max_devices":1,"udp_idle_s":2,"allow_dest":["127.0.0.0/8"],)"
        << R"("endpoints":[{"addr":"127.0.0.1:1","transports":"tcp"}]})";
    start();
  }
  ~serverProcess() {
    stop();
    std::filesystem::remove_all(dir);
  }

  void start() {
    const std::string log = (dir / "server.log").string();
    udp.clear();
    tcp.clear();
    reality.clear();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string cfg = (dir / "server.json").string();
    std::vector<std::string> args = launcher_;
    for (const char* a : {HALVIK_SERVER_BIN, "serve", "--config"}) args.emplace_back(a);
    args.push_back(cfg);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    const std::regex line(R"(listening (udp|tcp|reality) (\S+))");
    for (int i = 0; i < 500 && pid > 0; ++i) {
      std::ifstream in(log);
      std::string l;
      while (std::getline(in, l)) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        (m[1] == "udp" ? udp : m[1] == "tcp" ? tcp : reality) = m[2];
      }
      if (!udp.empty() && !tcp.empty() && !reality.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool alive() const { return pid > 0 && ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  // SIGTERM and the exit status (-1 when it did not end within 10 s, or within limit).
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < limit.count() / 10; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }
  std::string log() const { return halvik::testing::readFile(dir / "server.log"); }

  std::filesystem::path dir;
  crypto::KeyPair key, realityKey, client;
  token::SigningKey op;
  std::string db;
  std::string udp, tcp, reality;
  pid_t pid = -1;

 private:
  std::vector<std::string> launcher_;
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace halvik::server::testing
