// `openssl s_server` as a TLS 1.3 peer for tests: a self-signed certificate made at start, the
// server on a loopback port, stopped (by its own process id) when the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvik::tls::testing {

// Runs a command to its end; true when it exits with status 0.
inline bool RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvik-tls-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A self-signed certificate: keyArgs as for `openssl req -newkey` ("ec -pkeyopt
// ec_paramgen_curve:P-256", "rsa:2048", "ed25519").
inline bool MakeCertificate(const TempDir& dir, const std::vector<std::string>& keyArgs, const std::string& stem) {
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-nodes", "-days", "1", "-subj", "/CN=halvik.test",
                                   "-keyout", dir.file(stem + ".key"), "-out", dir.file(stem + ".pem"), "-newkey"};
  argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
  return RunQuiet(argv) && RunQuiet({"openssl", "x509", "-in", dir.file(stem + ".pem"), "-outform", "DER", "-out",
                                     dir.file(stem + ".der")});
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class OpenSslServer {
 public:
  // Starts `openssl s_server -accept 127.0.0.1:0 <args>` and waits for its ACCEPT line.
  explicit OpenSslServer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    int out[2], in[2];
    if (pipe(out) != 0) return;
    if (pipe(in) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Standard input stays open (and silent) for the server's life: at its end s_server
    // would drop the connection.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = 0;
      close(out[0]);
      return;
    }
    out_ = fdopen(out[0], "r");
    char line[512];
    while (out_ && fgets(line, sizeof line, out_)) {
      std::string l(line);
      if (l.rfind("ACCEPT ", 0) == 0) {
        auto colon = l.rfind(':');
        port_ = std::atoi(l.c_str() + colon + 1);
        break;
      }
    }
    // Keep reading what the server prints so that it never blocks on a full pipe.
    if (out_) drain_ = std::thread([f = out_] {
      char buf[4096];
      while (fread(buf, 1, sizeof buf, f) > 0) {
      }
    });
  }
  ~OpenSslServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (stdin_ >= 0) close(stdin_);
    if (out_) fclose(out_);
  }
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;

  // 0 when the server did not start (an option it rejects, for example).
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
  int stdin_ = -1;
  std::thread drain_;
  int port_ = 0;
};

}  // namespace halvik::tls::testing
