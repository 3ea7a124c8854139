// Raw socket descriptors, for tests that set up what the socket layer itself does not make.
#pragma once

#include <string>

namespace halvik::testing {

// Two connected stream descriptors, left blocking; false when the system refuses.
bool BlockingStreamPair(int fds[2]);
// A TCP socket listening on 127.0.0.1 with a backlog of 0, its "127.0.0.1:port" into *addr;
// -1 on failure.
int ListenWithoutBacklog(std::string* addr);
void CloseDescriptor(int fd);
// Why getpeername fails on fd, as an errno value (ENOTCONN for an unconnected socket); 0 when it
// succeeds.
int PeerNameError(int fd);

}  // namespace halvik::testing
