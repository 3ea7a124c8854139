// One probe run: the race for a URI, the paths as they come and go, and optionally one stream
// relayed to standard input and output.
#pragma once

#include <cstdio>

#include "base/error.h"
#include "options.h"

namespace halvik::probe {

// Returns no error when the session (and the stream, if asked) worked. Events go to out; the
// stream's bytes go to the descriptors in and outFd.
base::Error run(const options& o, std::FILE* out, int in, int outFd);

}  // namespace halvik::probe
