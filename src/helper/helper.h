// The service's single state object, shared by every control connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace halvik::helper {

struct helper {
  helper();

  // Guards the tunnel fields below; taken inside life, never around it.
  std::mutex mu;
  bool kill = false;  // the kill switch of the tunnel last started
  int64_t run = 0;    // generation: incremented by every start and stop of the tunnel

  // Settings, fixed before the first connection.
  std::string operatorKey;  // verifies access keys and tokens; the build's operator key
};

}  // namespace halvik::helper
