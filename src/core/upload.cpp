// The log upload task: every few minutes, and shortly after a new session or a report, the
// stored records go to the server over a stream of the current session.
#include "base/thread_name.h"
#include "core/engine.h"
#include "core/session_stream.h"
#include "telemetry/collector.h"

namespace halvik::core {

void Engine::uploadLoop() {
  base::NameThread("halvik-upload");
  if (!logs) return;
  for (;;) {
    const int woke = base::Select({ctx.Done(), upload.Ready()}, base::Now() + uploadPeriod());
    if (woke == 0) return;
    if (woke == 1 && base::Select({ctx.Done()}, base::Now() + o.Timing.UploadDelay) == 0) return;
    auto s = session(base::Duration(0));
    if (!s) continue;
    auto stored = logs->Upload([sess = *s]() -> base::Result<halvik::tun::StreamPtr> {
      auto st = sess->OpenStream("halvik:logs");
      if (!st) return st.error();
      return halvik::tun::StreamPtr(std::make_shared<sessionStream>(std::move(*st)));
    });
    if (!stored)
      logf("log upload: {}", stored.error());
    else if (*stored > 0)
      logf("log upload: {} records", *stored);
  }
}

}  // namespace halvik::core
