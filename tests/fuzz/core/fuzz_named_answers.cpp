// The readers of named-request answers: the place answer and a full account's device list.
// Whatever the bytes, a reader either fails or gives a result consistent with the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "core/devices_full.h"
#include "core/place_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = halvik::base::ParseJSON(text);
  const bool object = doc.ok() && doc->is_object();

  auto place = halvik::core::readPlaceAnswer(text);
  if (place.ok() && !object) __builtin_trap();
  if (place.ok() && place->lacksIPv6() != (place->Current != place->Home)) __builtin_trap();

  auto full = halvik::core::readDevicesFull(text);
  if (full.ok()) {
    if (!object || full->JSON != text) __builtin_trap();
    if (full->Devices.size() > size / 2) __builtin_trap();  // each entry takes at least "x,"
    if (full->text() != "devices full") __builtin_trap();
  }
  return 0;
}
