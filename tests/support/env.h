// Environment variables and UTC times for tests, over the calls that differ between systems.
#pragma once

#include <ctime>

namespace halvik::testing {

void SetEnv(const char* name, const char* value);
void UnsetEnv(const char* name);
// The inverse of gmtime: t read as UTC.
std::time_t UtcTime(std::tm t);

}  // namespace halvik::testing
