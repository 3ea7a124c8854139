#include <cstdlib>

#include "support/env.h"

namespace halvik::testing {

void SetEnv(const char* name, const char* value) { _putenv_s(name, value); }
void UnsetEnv(const char* name) { _putenv_s(name, ""); }  // an empty value removes it
std::time_t UtcTime(std::tm t) { return _mkgmtime(&t); }

}  // namespace halvik::testing
