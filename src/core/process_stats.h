// What the statistics event reports of the process itself.
#pragma once

#include <cstdint>

namespace halvik::core {

// Threads the process runs (at least 1).
int64_t processTasks();
// Heap memory in use, in bytes.
uint64_t processHeapBytes();

}  // namespace halvik::core
