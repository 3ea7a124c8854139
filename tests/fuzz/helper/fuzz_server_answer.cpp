// A server's answer as the control answer embeds it: accepted only when it is JSON, and then
// the same value, on one line, with no white space outside strings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "helper/answer.h"
#include "helper/server_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto json = halvik::helper::embeddableJSON(bytes);
  auto parsed = halvik::base::ParseJSON(bytes);
  const bool valid = parsed.ok() && bytes.find('\0') == std::string_view::npos;
  if (json.has_value() != valid) __builtin_trap();
  if (!json) return 0;
  auto again = halvik::base::ParseJSON(*json);
  if (!again.ok() || *again != *parsed) __builtin_trap();
  if (json->find('\n') != std::string::npos) __builtin_trap();
  halvik::helper::Answer a = halvik::helper::Answer::object();
  a.setText("places", *json);
  a["err"] = "x";
  auto line = halvik::base::ParseJSON(a.write());
  if (!line.ok() || (*line)["places"] != *parsed) __builtin_trap();
  return 0;
}
