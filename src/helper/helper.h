// The service's single state object, shared by every control connection.
#pragma once

#include <cstdint>
#include <mutex>

namespace halvik::helper {

struct helper {
  // Guards the tunnel fields below; "start" holds it for the whole bring-up.
  std::mutex mu;
  bool kill = false;  // whether the tunnel that is up was started with the kill switch
  int64_t run = 0;    // generation: incremented by every start and stop of the tunnel
};

}  // namespace halvik::helper
