/*
 * Opens the log file and splits local time with POSIX calls; localtime_r fills the caller's own
 * struct.
 */
#include <fcntl.h>
#include <time.h>

#include "base/log_sys.h"

namespace halvik::base {

int OpenLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

std::tm LocalTime(std::time_t t) {
  std::tm local;
  localtime_r(&t, &local);
  return local;
}

}  // namespace halvik::base
