// halvik-probe's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace halvik::probe {

struct options {
  std::string uri;
  std::string transports;  // empty: the config's own
  std::optional<std::string> dest;
  bool json = false;
  base::Duration timeout = std::chrono::seconds(30);
};

inline constexpr const char* kUsage =
    "usage: halvik-probe [--transports LIST] [--dest D] [--json] [--timeout S] URI\n";

// Options in any order before or after the URI; exactly one URI.
base::Result<options> parseOptions(const std::vector<std::string>& args);

}  // namespace halvik::probe
