// Event fields: the names an event may carry, and how each value is cleaned before it is
// stored. Label fields are cut at "@" and to 64 bytes and scrubbed; text fields are scrubbed
// as free text; every other name is dropped.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace halvik::telemetry {

// Field name to value. Values are JSON values: integers (signed or unsigned), floating-point
// numbers, booleans, strings, arrays and objects; null is a field without a value.
using Fields = std::map<std::string, base::JSON>;

// The name under which the statistics event reports the process's task count.
inline constexpr std::string_view kTaskCountField = "tasks";

enum class fieldKind { dropped, label, text };

// The kind of a field name.
fieldKind kindOf(std::string_view name);

// A new Fields with only the known names whose values are of a kept type, each cleaned:
// numbers and booleans unchanged; strings as labels or text by the field's kind; arrays keep
// their numbers and their strings (cleaned as labels), in order; objects keep their numeric
// members, with every key cleaned as a label. Anything else is dropped.
Fields Clean(const Fields& fields);

}  // namespace halvik::telemetry
