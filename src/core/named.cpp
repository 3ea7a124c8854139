#include "core/named.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "base/timer.h"

namespace halvik::core {

namespace {

// Closes the stream and stops the timer on every way out; the timer first, so that it cannot
// fire into a stream already given up.
struct exchangeScope {
  const std::shared_ptr<session::Stream>& st;
  std::optional<base::Timer> timer;
  ~exchangeScope() {
    if (timer) timer->Stop();
    st->Close();
  }
  void arm(base::Duration timeout) {
    timer.emplace(base::Timer::After(timeout, [s = st] { s->Reset(0); }));
  }
};

}  // namespace

base::Result<std::string> exchangeNamed(const std::shared_ptr<session::Stream>& st,
                                        std::string_view body, const namedRule& rule) {
  exchangeScope scope{st, std::nullopt};
  if (!rule.timerAfterHalfClose) scope.arm(rule.timeout);
  if (!body.empty()) {
    auto w = st->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (w.err && rule.writeErrorEnds) return w.err;
  }
  st->CloseWrite();
  if (rule.timerAfterHalfClose) scope.arm(rule.timeout);

  std::string answer;
  std::vector<uint8_t> buf(std::min<size_t>(rule.limit, 16'384));
  while (answer.size() < rule.limit) {
    const size_t room = std::min(buf.size(), rule.limit - answer.size());
    auto r = st->Read(std::span(buf).first(room));
    answer.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.n > 0) continue;
    if (base::Is(r.err, base::ErrEOF)) break;
    return r.err ? r.err : base::ErrUnexpectedEOF;
  }
  return answer;
}

}  // namespace halvik::core
