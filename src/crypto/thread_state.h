// Per-thread cryptographic state: this module's cached contexts and libcrypto's own.
#pragma once

namespace halvik::crypto {

// Frees the calling thread's state now rather than at thread exit. A detached thread that others
// wait for calls it before it signals that it is done: its thread-exit clean-up would otherwise
// run unordered with whatever the waiter does next, the process's exit included.
void ReleaseThreadState();

}  // namespace halvik::crypto
