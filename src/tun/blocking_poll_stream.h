// A PollStream over a Stream that can only block, for Dial functions that hand out such streams:
// a reader and a writer thread of its own move the bytes through two bounded buffers, so that a
// relay driven by readiness can use it. The session's streams are PollStreams already and never
// come here.
#pragma once

#include <memory>

#include "base/waitgroup.h"
#include "tun/stream.h"

namespace halvik::tun {

// The stream over inner, its threads counted in wg; null (inner closed) when no thread could be
// made. Closing it closes inner.
std::shared_ptr<PollStream> BlockingPollStream(StreamPtr inner, base::WaitGroup& wg);

}  // namespace halvik::tun
