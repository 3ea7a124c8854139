#include <signal.h>

#include "base/stdio_setup.h"

namespace halvik::base {

void SetUpStdio() { signal(SIGPIPE, SIG_IGN); }

}  // namespace halvik::base
