// The file calls of the log that differ between operating systems (internal to log.cpp).
#pragma once

#include <ctime>
#include <string>

namespace halvik::base {

// Opens path for appending, owner-only when created and not inherited by child processes:
// a descriptor, or -1 with errno set.
int OpenLogFile(const std::string& path);
// The local time of t.
std::tm LocalTime(std::time_t t);

}  // namespace halvik::base
