#include "telemetry/scrub.h"

namespace halvik::telemetry {

std::string Scrub(std::string_view text) { return std::string(text); }
std::string cleanLabel(std::string_view text) { return std::string(text); }

}  // namespace halvik::telemetry
