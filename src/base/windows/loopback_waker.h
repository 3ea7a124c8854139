// Wakes for WSAPoll, which waits on sockets only (internal to base's Windows files).
#pragma once

namespace halvik::base {

// A non-blocking UDP socket on 127.0.0.1 connected to itself: a byte sent to it makes it
// readable. -1 on failure, with the cause in LastSocketError().
int OpenLoopbackWaker();
// Reads away every byte sent to the waker.
void DrainLoopbackWaker(int w);

}  // namespace halvik::base
