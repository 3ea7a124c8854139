// The debug-build check that a path's books of what is in flight agree with its sent packets.
#include <cstdio>
#include <cstdlib>

#include "session/session.h"

namespace halvik::session {

#ifndef NDEBUG
namespace {
[[noreturn]] void booksBroken(const path& p, const char* after, const char* what, long long got,
                              long long want) {
  std::fprintf(stderr, "session: in-flight books of path %d broken after %s: %s is %lld, want %lld\n",
               p.id, after, what, got, want);
  std::abort();
}
}  // namespace

void Session::checkBooksLocked(const path& p, const char* after) const {
  int64_t outstanding = 0;
  const sentPacket* prev = nullptr;
  for (const auto& sp : p.loss.sent) {
    if (prev && sp.seq <= prev->seq)
      booksBroken(p, after, "a packet's number on the path", static_cast<long long>(sp.seq),
                  static_cast<long long>(prev->seq + 1));
    if (!sp.done) {
      outstanding += sp.size;
    } else if (auto it = sentByPN_.find(sp.pn); it != sentByPN_.end() && it->second == &sp) {
      booksBroken(p, after, "a settled packet still listed in flight, number", static_cast<long long>(sp.pn),
                  -1);
    }
    prev = &sp;
  }
  if (p.loss.inFlight != outstanding)
    booksBroken(p, after, "inFlight", static_cast<long long>(p.loss.inFlight),
                static_cast<long long>(outstanding));
  if (!p.loss.sent.empty() && p.loss.sent.front().done)
    booksBroken(p, after, "the settled packets left at the front of sent", 1, 0);
}
#endif

}  // namespace halvik::session
