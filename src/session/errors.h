// The session's own error values, shared by its files.
#pragma once

#include "base/error.h"

namespace halvik::session {

extern const base::Error errSessionClosed;   // "session closed"
extern const base::Error errTooManyPaths;    // "too many paths"
extern const base::Error errEndpointDropped; // "endpoint dropped from the config"
extern const base::Error errPathSilent;      // "path silent"
extern const base::Error errPathStalled;     // "path stalled"
extern const base::Error errNoResume;        // "could not resume within the resume timeout"
extern const base::Error errUnknownSession;  // "server does not know this session"

}  // namespace halvik::session
