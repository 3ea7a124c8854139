// A throw-away PostgreSQL server for tests: initdb into a fresh folder (as an unprivileged
// user when the tests run as root), listening only on a Unix socket in that folder, with
// trust authentication; stopped and removed at the end. Unavailable (with a reason) where the
// server programs are not installed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace halvik::testing {

class postgresServer {
 public:
  postgresServer();
  ~postgresServer();
  postgresServer(const postgresServer&) = delete;
  postgresServer& operator=(const postgresServer&) = delete;

  // Empty when the server runs; otherwise why it does not.
  const std::string& unavailable() const { return why_; }
  // A new, empty database; its postgres:// connection string, or "" (with the reason in
  // unavailable()) when it could not be made.
  std::string newDatabase();
  // The connection string of database name.
  std::string conninfo(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  std::string why_;
  pid_t pid_ = -1;
  int next_ = 0;
};

}  // namespace halvik::testing
