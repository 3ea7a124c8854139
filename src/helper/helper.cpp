#include "helper/helper.h"

#include "platform/data_dir.h"
#include "token/builtin.h"

namespace halvik::helper {

settings machineSettings() {
  settings s;
  s.dataDir = platform::DataDir();
  s.host = platform::NewHost({.dataDir = s.dataDir});
  s.operatorKey = std::string(token::BuiltinOperatorKey());
  s.logKey = std::string(token::BuiltinLogKey());
  s.openTUN = tun::Open;
  s.startEngine = startCoreEngine;
  return s;
}

helper::helper() : helper(machineSettings()) {}

helper::helper(settings s) : set(std::move(s)) {}

helper::~helper() {
  {
    std::lock_guard lock(mu);
    if (watchEnd) watchEnd->Set();
  }
  watchers->Wait();
}

std::shared_ptr<tunnelEngine> helper::current() {
  std::lock_guard lock(mu);
  return engine;
}

}  // namespace halvik::helper
