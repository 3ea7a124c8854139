// The lifetime of the one tunnel: bring-up, tear-down and the watchdog with the kill switch.
//
// One lifecycle lock (helper::life) is held for the whole of every start, its own "restart"
// stop included, and for the whole of every stop, so that a tear-down never overlaps a bring-up
// and the host's DNS is never saved while another tunnel still holds it. helper::mu guards the
// tunnel fields and is taken inside the lifecycle lock, never around it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "helper/helper.h"
#include "helper/request.h"

namespace halvik::helper {

// Stop reasons that the helper itself gives.
inline constexpr std::string_view kStopRestart = "restart";
inline constexpr std::string_view kStopUser = "user";
inline constexpr std::string_view kStopNoSession = "no session for 30 s, kill switch off";

// Brings a tunnel up from r's "uri", "transports", "kill", "iran_direct", "device" and "place".
// A URI that does not parse fails with the parser's error and leaves the running tunnel alone;
// otherwise the running tunnel goes down first ("restart") and every step that fails is undone,
// leaving no tunnel.
base::Error start(helper& h, const request& r);

// Takes the tunnel down, if one is up: stops the engine, undoes the host changes and logs
// "down (<reason>)". Without a tunnel it does nothing and logs nothing. Safe from any thread,
// including a signal-handling or service-control thread ("service stop", "service shutdown").
void stop(helper& h, std::string_view reason);

}  // namespace halvik::helper
