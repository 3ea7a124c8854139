// The helper as the service runs it: this machine's data folder, host network and TUN adapter,
// the build's keys and the core engine.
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

}  // namespace halvik::helper
