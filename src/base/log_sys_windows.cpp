/*
 * Does the log's file and time calls through the Microsoft C runtime; binary mode keeps a newline
 * one byte.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "base/log_sys.h"

namespace halvik::base {

int OpenLogFile(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_NOINHERIT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

std::tm LocalTime(std::time_t t) {
  std::tm local;
  localtime_s(&local, &t);
  return local;
}

}  // namespace halvik::base
