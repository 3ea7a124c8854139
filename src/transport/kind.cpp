#include "transport/transport.h"

namespace halvik::transport {

const char* KindText(Kind k) { return k == Kind::Datagram ? "datagram" : "stream"; }

}  // namespace halvik::transport
