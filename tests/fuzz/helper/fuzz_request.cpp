// The control request reader and everything behind one answer: whatever the line, the answer
// is one JSON object on one line. The helper works on the in-memory host with fake engines, so
// that a line that happens to be a valid "start" changes nothing on the machine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "helper/exchange.h"
#include "support/helper_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static halvik::helper::testing::fakeWorld world;
  static halvik::helper::helper h(world.make("/nonexistent/halvik-fuzz"));
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string answer = halvik::helper::answerLine(h, line);
  if (answer.empty() || answer.find('\n') != answer.size() - 1) __builtin_trap();
  auto parsed = halvik::base::ParseJSON(std::string_view(answer).substr(0, answer.size() - 1));
  if (!parsed.ok() || !parsed->is_object()) __builtin_trap();
  return 0;
}
