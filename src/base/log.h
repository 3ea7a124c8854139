// The service log: one line per event, prefixed with the local date and time
// ("2006/01/02 15:04:05 "), written with a single write to standard error or, after
// SetLogFile, appended to a file. Safe from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvik::base {

// Writes msg as one line (a newline is added unless msg ends with one).
void LogLine(std::string_view msg);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// Appends from now on to the file at path (created with mode 0600 if absent). On failure the
// log keeps its current destination.
Error SetLogFile(const std::string& path);
// Back to standard error.
void SetLogStderr();

// Hands every complete line (prefix and newline included) to sink instead of writing it; an
// empty function restores the normal destination. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

// The line prefix for a moment in local time.
std::string LogPrefix(std::chrono::system_clock::time_point t);

}  // namespace halvik::base
