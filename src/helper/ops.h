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

}  // namespace halvik::helper
