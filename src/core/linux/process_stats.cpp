#include "core/process_stats.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace halvik::core {

int64_t processTasks() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int64_t n = 0;
      in >> n;
      return n > 0 ? n : 1;
    }
    in.ignore(1 << 16, '\n');
  }
  return 1;
}

uint64_t processHeapBytes() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

}  // namespace halvik::core
