// What a session under test logs and reports of its paths, kept for the test to read: a rig
// derives from it or holds one, and builds its session with recording(cfg).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "session/config.h"

namespace halvik::session::testing {

struct sessionLogs {
  // cfg with its log and path callbacks recording here ("<label> up", "<label> down: <err>").
  Config recording(Config cfg) {
    cfg.Logf = [this](const std::string& l) {
      std::lock_guard lk(mu);
      logs.push_back(l);
    };
    cfg.OnPath = [this](const std::string& label, bool up, const base::Error& err) {
      std::lock_guard lk(mu);
      events.push_back(label + (up ? " up" : " down: " + err.text()));
    };
    return cfg;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return logs;
  }
  std::vector<std::string> pathEvents() {
    std::lock_guard lk(mu);
    return events;
  }

  std::mutex mu;
  std::vector<std::string> logs, events;
};

}  // namespace halvik::session::testing
