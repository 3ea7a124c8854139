/*
 * Builds one complete line per message before taking the lock, then passes it to the sink or
 * writes it to the current descriptor under the mutex of one shared state. Changing the
 * destination takes the same mutex, so a descriptor is not closed while a line is going out on it.
 * A sink, while set, wins over the descriptor, which stays remembered underneath.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/log_sys.h"

namespace halvik::base {
namespace {

struct LogState {
  std::mutex mu;
  int fd = STDERR_FILENO;  // owned when not stderr
  std::function<void(std::string_view)> sink;
};

LogState& state() {
  static LogState* s = new LogState;  // usable until the very end of the process
  return *s;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void replaceFd(LogState& s, int fd) {
  // Standard error belongs to the whole process, so it is left open.
  if (s.fd != STDERR_FILENO) ::close(s.fd);
  s.fd = fd;
}

}  // namespace

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  const std::tm local = LocalTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void LogLine(std::string_view msg) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line += msg;
  // The prefix is never empty, so back() is valid even for an empty msg.
  if (line.back() != '\n') line += '\n';
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.sink) {
    // The sink runs with the mutex held, so it must not log or change the destination itself.
    s.sink(line);
    return;
  }
  writeAll(s.fd, line);
}

Error SetLogFile(const std::string& path) {
  int fd = OpenLogFile(path);
  if (fd < 0) return Errno(errno, "open " + path);
  LogState& s = state();
  std::lock_guard lock(s.mu);
  replaceFd(s, fd);
  return Error();
}

void SetLogStderr() {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  replaceFd(s, STDERR_FILENO);
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace halvik::base
