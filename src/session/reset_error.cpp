#include "session/reset_error.h"

#include <fmt/format.h>

namespace halvik::session {

std::string ResetError::text() const {
  return fmt::format("stream reset {} (code {})", Remote ? "by peer" : "locally", Code);
}

}  // namespace halvik::session
