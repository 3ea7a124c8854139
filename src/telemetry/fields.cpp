#include "telemetry/fields.h"

#include <array>

#include "telemetry/scrub.h"

namespace halvik::telemetry {

namespace {

constexpr std::array<std::string_view, 25> kLabelNames{
    "t",     "k",       "app",     "os",      "model",     "op",      "net",
    "transport", "transports", "paths", "path_rtt", "ms",   "rtt_ms",  "dur_s",
    "count", "state",   "sent",    "lost",    "resumes",   "kb_up",   "kb_down",
    "streams", "open_fail", "heap_mb", kTaskCountField};
constexpr std::array<std::string_view, 3> kTextNames{"err", "stack", "note"};

bool isNumber(const base::JSON& v) { return v.is_number(); }

// A list keeps its numbers and its strings (as labels), in order.
base::JSON cleanList(const base::JSON& list) {
  base::JSON out = base::JSON::array();
  for (const auto& e : list) {
    if (isNumber(e))
      out.push_back(e);
    else if (e.is_string())
      out.push_back(cleanLabel(e.get_ref<const std::string&>()));
  }
  return out;
}

// A map keeps its numeric members, each under its key cleaned as a label.
base::JSON cleanMap(const base::JSON& map) {
  base::JSON out = base::JSON::object();
  for (const auto& [key, value] : map.items())
    if (isNumber(value)) out[cleanLabel(key)] = value;
  return out;
}

}  // namespace

fieldKind kindOf(std::string_view name) {
  for (std::string_view n : kLabelNames)
    if (n == name) return fieldKind::label;
  for (std::string_view n : kTextNames)
    if (n == name) return fieldKind::text;
  return fieldKind::dropped;
}

Fields Clean(const Fields& fields) {
  Fields out;
  for (const auto& [name, value] : fields) {
    const fieldKind kind = kindOf(name);
    if (kind == fieldKind::dropped) continue;
    if (isNumber(value) || value.is_boolean()) {
      out.emplace(name, value);
    } else if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      out.emplace(name, kind == fieldKind::label ? cleanLabel(s) : Scrub(s));
    } else if (value.is_array()) {
      out.emplace(name, cleanList(value));
    } else if (value.is_object()) {
      out.emplace(name, cleanMap(value));
    }
  }
  return out;
}

}  // namespace halvik::telemetry
