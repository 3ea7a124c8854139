// The socket calls whose form differs between operating systems, over int descriptors (internal
// to the socket files). A call that fails returns -1 and leaves its cause to LastSocketError().
#pragma once

#include <string>

#include "socket_headers.h"

namespace halvik::base {

// getaddrinfo, with the socket library made ready first where the system needs that.
int LookupAddress(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
// The text of a failed LookupAddress's result.
std::string LookupErrorText(int rc);

// The cause of the calling thread's last failed socket call, as an errno value.
int LastSocketError();
// A new socket, non-blocking and not inherited by child processes.
int OpenSocket(int family, int type);
// The next connection of a listening socket, non-blocking and not inherited.
int AcceptSocket(int listener);
int CloseSocket(int fd);
int SetSocketOption(int fd, int level, int name, int value);
// The pending error of a socket (SO_ERROR) as an errno value, into *err.
int PendingSocketError(int fd, int* err);
// Lets a listener bind its port while connections of an earlier one linger (Windows does so
// without being asked, and its SO_REUSEADDR would let others take the port).
void ReuseListenAddress(int fd);
// Lets other sockets of this user bind fd's address too (SO_REUSEPORT where there is one).
int SharePort(int fd);
// For the sockets that join a held port: lets fd bind beside the members that left the port's
// group, and them beside later joiners (both must ask). The holder never asks, so the port stays
// held against everyone else.
int BindBesideMembers(int fd);
// Takes fd, a connected member of a shared port, out of reach of later joiners: they neither
// form a group with it nor are refused by it (see BindBesideMembers).
int LeavePortGroup(int fd);
// Of the sockets that share fd's port, makes the first one bound get every datagram that no
// connected one matches.
int SteerUnmatchedToFirst(int fd);
// From now on fd takes no datagram.
int ReceiveNone(int fd);
// Whether a non-blocking connect that failed with err goes on in the background.
bool ConnectPending(int err);

}  // namespace halvik::base
