// An unhandled-exception filter writes the exception's code and address and a backtrace of
// return addresses into the crash file, then lets the process die as it would have.
#include "core/crash_capture.h"

#include <windows.h>

#include <atomic>

namespace halvik::core {

namespace {

constexpr USHORT kFrames = 62;

std::atomic<HANDLE> crashFile{INVALID_HANDLE_VALUE};

void writeAll(HANDLE h, const char* p, DWORD n) {
  while (n > 0) {
    DWORD w = 0;
    if (!WriteFile(h, p, n, &w, nullptr) || w == 0) return;
    p += w;
    n -= w;
  }
}

void writeText(HANDLE h, const char* s) { writeAll(h, s, static_cast<DWORD>(lstrlenA(s))); }

void writeHex(HANDLE h, unsigned long long v) {
  char buf[19];
  int i = sizeof(buf);
  do {
    buf[--i] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0 && i > 2);
  buf[--i] = 'x';
  buf[--i] = '0';
  writeAll(h, buf + i, static_cast<DWORD>(sizeof(buf) - i));
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* info) {
  HANDLE h = crashFile.load();
  if (h != INVALID_HANDLE_VALUE) {
    writeText(h, "fatal exception ");
    writeHex(h, info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0);
    writeText(h, " at ");
    writeHex(h, info && info->ExceptionRecord
                    ? reinterpret_cast<unsigned long long>(info->ExceptionRecord->ExceptionAddress)
                    : 0);
    writeText(h, "\nbacktrace:\n");
    void* frames[kFrames];
    const USHORT n = RtlCaptureStackBackTrace(0, kFrames, frames, nullptr);
    for (USHORT i = 0; i < n; ++i) {
      writeHex(h, reinterpret_cast<unsigned long long>(frames[i]));
      writeText(h, "\n");
    }
    FlushFileBuffers(h);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

base::Error captureCrashes(const std::string& path) {
  // The data folder's access rule gives the file to its owners only.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::New("crash file: error " + std::to_string(GetLastError()));
  if (HANDLE old = crashFile.exchange(h); old != INVALID_HANDLE_VALUE) CloseHandle(old);
  SetUnhandledExceptionFilter(onUnhandled);
  return {};
}

}  // namespace halvik::core
