/*
 * Counts this process's threads from a system snapshot and sums the allocated blocks of its
 * default heap; when a count cannot be taken, the answer is 1 thread or 0 bytes rather than an
 * error.
 */
#include "core/process_stats.h"

#include <windows.h>
#include <tlhelp32.h>

namespace halvik::core {

int64_t processTasks() {
  const DWORD self = GetCurrentProcessId();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 1;
  int64_t n = 0;
  THREADENTRY32 te{};
  te.dwSize = sizeof(te);
  // The snapshot holds the threads of every process, so the owner id has to be compared.
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
    if (te.th32OwnerProcessID == self) ++n;
  CloseHandle(snap);
  return n > 0 ? n : 1;
}

uint64_t processHeapBytes() {
  HANDLE heap = GetProcessHeap();
  uint64_t used = 0;
  if (!HeapLock(heap)) return 0;
  PROCESS_HEAP_ENTRY e{};
  // The heap stays locked for the whole walk, since another thread's allocation could change the
  // blocks between two steps.
  while (HeapWalk(heap, &e))
    if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) used += e.cbData;
  HeapUnlock(heap);
  return used;
}

}  // namespace halvik::core
