// The control operations and their dispatch by name.
#pragma once

#include <string_view>

#include "base/error.h"
#include "helper/answer.h"
#include "helper/helper.h"
#include "helper/request.h"

namespace halvik::helper {

// Runs the operation named by r.Op (exact, case-sensitive) and adds its members to answer.
// Members added before a failure stay in the answer.
base::Error doOp(helper& h, Answer& answer, const request& r);

// The failure of every mode whose implementation has not landed yet:
// "<what>: not implemented yet".
base::Error notImplementedYet(std::string_view what);

// "parse": the connection URI's name, server, transports and access key.
base::Error opParse(helper& h, Answer& answer, const request& r);
// "token": the URI of "uri" with the token "token" imported (white space removed first).
base::Error opToken(helper& h, Answer& answer, const request& r);
// "access": the URI of a new config for the access key "key" (white space removed first).
base::Error opAccess(helper& h, Answer& answer, const request& r);

// The tunnel: "start" and "stop" (reason "user"), "status" (the engine's status, the version
// and the last kill switch), "update" (a new config for the running engine).
base::Error opStart(helper& h, Answer& answer, const request& r);
base::Error opStop(helper& h, Answer& answer, const request& r);
base::Error opStatus(helper& h, Answer& answer, const request& r);
base::Error opUpdate(helper& h, Answer& answer, const request& r);

// Questions to the server through the running engine; "not connected" without one.
base::Error opRegister(helper& h, Answer& answer, const request& r);
base::Error opReferrals(helper& h, Answer& answer, const request& r);
base::Error opClaim(helper& h, Answer& answer, const request& r);
base::Error opPlaces(helper& h, Answer& answer, const request& r);
base::Error opAccount(helper& h, Answer& answer, const request& r);
base::Error opLatest(helper& h, Answer& answer, const request& r);
base::Error opEmergency(helper& h, Answer& answer, const request& r);
// Chooses the exit place of the running engine; nothing without one.
base::Error opSetPlace(helper& h, Answer& answer, const request& r);

// Telemetry; nothing without the service's collector.
base::Error opID(helper& h, Answer& answer, const request& r);
base::Error opResetID(helper& h, Answer& answer, const request& r);
base::Error opInfo(helper& h, Answer& answer, const request& r);
base::Error opEvent(helper& h, Answer& answer, const request& r);
base::Error opLogging(helper& h, Answer& answer, const request& r);
base::Error opReport(helper& h, Answer& answer, const request& r);

}  // namespace halvik::helper
