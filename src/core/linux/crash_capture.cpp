// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) write their number and a backtrace
// into the crash file with async-signal-safe calls only, then the signal is raised again with
// its default action, so that the process dies of it.
#include "core/crash_capture.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace halvik::core {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kFrames = 64;
constexpr size_t kAltStack = 64 * 1024;

std::atomic<int> crashFD{-1};

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void writeText(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

// Decimal digits of v, without allocation.
void writeNumber(int fd, int v) {
  char buf[16];
  size_t i = sizeof(buf);
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 0);
  if (v < 0 && i > 0) buf[--i] = '-';
  writeAll(fd, buf + i, sizeof(buf) - i);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void onFatal(int sig, siginfo_t*, void*) {
  const int fd = crashFD.load();
  if (fd >= 0) {
    writeText(fd, "fatal signal ");
    writeNumber(fd, sig);
    writeText(fd, " (");
    writeText(fd, signalName(sig));
    writeText(fd, ")\nbacktrace:\n");
    void* frames[kFrames];
    const int n = backtrace(frames, kFrames);
    backtrace_symbols_fd(frames, n, fd);
  }
  // SA_RESETHAND restored the default action; the signal stays blocked until this returns, and
  // then kills the process (a fault repeats on return anyway).
  raise(sig);
}

}  // namespace

base::Error captureCrashes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errno(errno, "crash file");
  // An existing file keeps its mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Errno(e, "crash file");
  }
  // The first backtrace loads what it needs; the handler must not be the one to do it.
  void* warm[1];
  backtrace(warm, 1);
  if (const int old = crashFD.exchange(fd); old >= 0) ::close(old);

  static char* altStack = new char[kAltStack];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = kAltStack;
  sigaltstack(&ss, nullptr);  // for the thread that installs; others use their own stacks

  struct sigaction sa {};
  sa.sa_sigaction = onFatal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals)
    if (sigaction(sig, &sa, nullptr) != 0) return base::Errno(errno, "crash handler");
  return {};
}

}  // namespace halvik::core
