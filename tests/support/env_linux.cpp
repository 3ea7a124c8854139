/*
 * SetEnv overwrites an existing value; UtcTime ignores the local time zone through timegm.
 */
#include <cstdlib>

#include "support/env.h"

namespace halvik::testing {

void SetEnv(const char* name, const char* value) { setenv(name, value, 1); }
void UnsetEnv(const char* name) { unsetenv(name); }
std::time_t UtcTime(std::tm t) { return timegm(&t); }

}  // namespace halvik::testing
