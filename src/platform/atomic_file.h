// Replacing a small file so that a crash leaves either the old or the new content whole.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvik::platform {

// Writes data to a temporary file beside path (owner-only access), flushes it to the disk and
// renames it over path.
base::Error WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace halvik::platform
