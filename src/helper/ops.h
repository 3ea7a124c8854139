// The control operations and their dispatch by name.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "helper/helper.h"
#include "helper/request.h"

namespace halvik::helper {

// The answer of one exchange, written with its members in ascending byte order of keys.
using Answer = base::JSON;

// Runs the operation named by r.Op (exact, case-sensitive) and adds its members to answer.
// Members added before a failure stay in the answer.
base::Error doOp(helper& h, Answer& answer, const request& r);

// The failure of every operation or mode whose implementation has not landed yet:
// "<what>: not implemented yet".
base::Error notImplementedYet(std::string_view what);

// "parse": the connection URI's name, server, transports and access key.
base::Error opParse(helper& h, Answer& answer, const request& r);

}  // namespace halvik::helper
