// The system headers of the socket API (Winsock 2, with AF_UNIX as Windows 10 offers it).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <netioapi.h>
