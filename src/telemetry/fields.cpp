#include "telemetry/fields.h"

namespace halvik::telemetry {

fieldKind kindOf(std::string_view name) { return fieldKind::dropped; }
Fields Clean(const Fields& fields) { return {}; }

}  // namespace halvik::telemetry
