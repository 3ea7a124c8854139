// The answer of a registration when the account has no free device slot: the account's devices,
// which the caller may offer to give one up, as the error "devices full".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace halvik::core {

// One registered device of the account, as the server listed it.
struct Device {
  std::string Key;       // "key": the value a registration's "replace" takes to give it up
  std::string Model;     // "model"
  std::string Platform;  // "platform"
  int64_t Last = 0;      // "last": the server's time value, passed on unchanged
};

class DevicesFull : public base::ErrorImpl {
 public:
  std::string text() const override { return "devices full"; }

  std::vector<Device> Devices;  // "devices", in the server's order
  std::string JSON;             // the server's whole answer as received; never written
};

// Reads a registration answer that begins with "{": a JSON object whose member "devices" (the
// key matched without regard to case) lists the devices. Unknown members are ignored; a member
// of the wrong type fails, as does text that is not one JSON value.
base::Result<DevicesFull> readDevicesFull(std::string_view answer);

}  // namespace halvik::core
