#include "session/errors.h"

namespace halvik::session {

const base::Error errSessionClosed = base::New("session closed");
const base::Error errTooManyPaths = base::New("too many paths");
const base::Error errEndpointDropped = base::New("endpoint dropped from the config");
const base::Error errPathSilent = base::New("path silent");
const base::Error errPathStalled = base::New("path stalled");
const base::Error errNoResume = base::New("could not resume within the resume timeout");
const base::Error errUnknownSession = base::New("server does not know this session");

}  // namespace halvik::session
