/*
 * Brings up a private PostgreSQL server and makes databases on it. The constructor finds the
 * programs, makes a folder, runs initdb to its end, then starts postgres and pings it until it
 * answers. A step that fails leaves its reason in why_ and returns instead of throwing, so the
 * destructor still runs and clears up whatever had been made. newDatabase relies on the same
 * field: once it is set, no more databases are made.
 */
#include "support/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace halvik::testing {

namespace fs = std::filesystem;

namespace {

// The folder of the PostgreSQL server programs, or "" when there is none.
fs::path serverBin() {
  // The lowest version with both programs wins: with 15 and 17 installed, the result is the folder
  // of 15.
  for (const char* dir : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"})
    if (fs::exists(fs::path(dir) / "initdb") && fs::exists(fs::path(dir) / "postgres")) return dir;
  return {};
}

// Starts argv as user (or as ourselves when user is null), with output into log; its pid or -1.
pid_t spawnAs(const passwd* user, const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The groups have to change while the process is still root; after setuid the system would
  // refuse.
  if (user && (::setgid(user->pw_gid) != 0 || ::setgroups(0, nullptr) != 0 || ::setuid(user->pw_uid) != 0))
    ::_exit(126);
  // Opened after the change of user, so the log belongs to that user; appending keeps initdb's
  // output when postgres starts writing.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

int waitFor(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const fs::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

postgresServer::postgresServer() {
  const fs::path bin = serverBin();
  if (bin.empty()) {
    why_ = "no PostgreSQL server programs (postgresql-15) installed";
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "halvik_pg_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    why_ = "no temporary folder for PostgreSQL";
    return;
  }
  dir_ = tmpl;
  // initdb refuses to run as root: the cluster belongs to an unprivileged user then.
  const passwd* user = nullptr;
  if (::geteuid() == 0) {
    user = ::getpwnam("nobody");
    if (!user || ::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      why_ = "running as root and no unprivileged user \"nobody\" to own the PostgreSQL cluster";
      return;
    }
  }
  const fs::path log = dir_ / "server.log";
  pid_t init = spawnAs(user, {(bin / "initdb").string(), "-D", (dir_ / "data").string(), "-U", "halvik",
                              "--auth=trust", "-E", "UTF8", "--no-sync", "--no-instructions"},
                       log);
  if (init < 0 || waitFor(init) != 0) {
    why_ = "initdb failed: " + readAll(log);
    return;
  }
  pid_ = spawnAs(user, {(bin / "postgres").string(), "-D", (dir_ / "data").string(), "-k", dir_.string(),
                        "-c", "listen_addresses=", "-c", "fsync=off", "-c", "max_connections=200"},
                 log);
  if (pid_ < 0) {
    why_ = "postgres did not start";
    return;
  }
  const std::string admin = conninfo("postgres");
  // Up to 300 pings with 50 ms between them, so about 15 seconds when the server stays silent.
  for (int i = 0; i < 300; ++i) {
    if (PQping(admin.c_str()) == PQPING_OK) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so its pid must not be signalled or waited for by the
      // destructor.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_ = "postgres did not come up: " + readAll(log);
}

postgresServer::~postgresServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);  // fast shutdown: ends the sessions of servers still connected
    // The files may go only after the server has ended, or it could still be writing into them.
    waitFor(pid_);
  }
  if (!dir_.empty()) {
    // With an error code, remove_all does not throw for a file it cannot delete; an exception
    // leaving the destructor would end the process.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string postgresServer::conninfo(const std::string& name) const {
  return "postgresql:///" + name + "?host=" + dir_.string() + "&user=halvik";
}

std::string postgresServer::newDatabase() {
  if (!why_.empty()) return "";
  const std::string name = "halvik_" + std::to_string(next_++);
  PGconn* c = PQconnectdb(conninfo("postgres").c_str());
  std::string err;
  if (PQstatus(c) == CONNECTION_OK) {
    // CREATE DATABASE takes no parameters; the name is ours and quoted as an identifier.
    char* ident = PQescapeIdentifier(c, name.data(), name.size());
    PGresult* r = PQexec(c, ("CREATE DATABASE " + std::string(ident)).c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQresultErrorMessage(r);
    PQclear(r);
    PQfreemem(ident);
  } else {
    err = PQerrorMessage(c);
  }
  // Needed after a failed connection too; err already holds its own copy of the message.
  PQfinish(c);
  if (!err.empty()) {
    why_ = "create database: " + err;
    return "";
  }
  return conninfo(name);
}

}  // namespace halvik::testing
