// The identity of a dial for the keeper table: two dials with the same label, dialer type and
// settings share one keeper.
#pragma once

#include <string>

#include "transport/transport.h"

namespace halvik::session {

// The label, a blank and the dialer's type, then a blank and its settings as JSON for the known
// transports, or its identity (address) for any other dialer.
std::string dialKey(const transport::Dialer& dialer, const std::string& label);

}  // namespace halvik::session
