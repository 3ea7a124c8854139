#include "core/config_v2.h"

namespace halvik::core {

base::Error openToken(Config&, const std::string&, bool) {
  return base::New("config: version 2 configs are not implemented yet");
}

base::Error openAccess(Config&, bool) {
  return base::New("config: version 2 configs are not implemented yet");
}

}  // namespace halvik::core
