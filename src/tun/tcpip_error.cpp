#include "tun/tcpip_error.h"

#include <fmt/format.h>

extern "C" {
#include "lwip/err.h"
}

namespace halvik::tun {

std::string tcpipError::text() const {
  switch (code_) {
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "no route";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "illegal value";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address in use";
    case ERR_ALREADY: return "already connecting";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "low-level netif error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "illegal argument";
    default: return fmt::format("stack error {}", code_);
  }
}

base::Error TcpipError(int code) { return base::Make<tcpipError>(code); }

}  // namespace halvik::tun
