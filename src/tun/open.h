// Creating the machine's TUN adapter.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "tun/device.h"

namespace halvik::tun {

struct Opened {
  std::shared_ptr<Device> device;
  std::string name;  // the adapter's actual name
};

// Creates the adapter with the given name and MTU (on Windows with the tunnel type "Halvik"
// and a fixed GUID). Adapter errors are returned unchanged.
base::Result<Opened> Open(const std::string& name, int mtu);

}  // namespace halvik::tun
