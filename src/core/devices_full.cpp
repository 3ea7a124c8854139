#include "core/devices_full.h"

#include <algorithm>
#include <cctype>

#include "base/json.h"

namespace halvik::core {

namespace {

bool sameKeyText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

base::Error readDevice(const base::OrderedJSON& v, Device& d) {
  return base::JSONFields("Device")
      .String("key", d.Key)
      .String("model", d.Model)
      .String("platform", d.Platform)
      .Int("last", d.Last)
      .Decode(v);
}

}  // namespace

base::Result<DevicesFull> readDevicesFull(std::string_view answer) {
  auto doc = base::ParseJSON(answer);
  if (!doc) return doc.error();
  if (!doc->is_object())
    return base::Errorf("json: cannot unmarshal {} into DevicesFull", doc->type_name());
  DevicesFull full;
  full.JSON = std::string(answer);
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!sameKeyText(it.key(), "devices") || it.value().is_null()) continue;
    if (!it.value().is_array())
      return base::Errorf("json: cannot unmarshal {} into DevicesFull.devices of type []Device",
                          it.value().type_name());
    std::vector<Device> list;
    list.reserve(it.value().size());
    for (const auto& e : it.value()) {
      Device d;
      if (base::Error err = readDevice(e, d)) return err;
      list.push_back(std::move(d));
    }
    full.Devices = std::move(list);  // a later duplicate member replaces an earlier one
  }
  return full;
}

}  // namespace halvik::core
