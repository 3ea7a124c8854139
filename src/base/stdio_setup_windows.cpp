#include <fcntl.h>
#include <io.h>

#include "base/stdio_setup.h"

namespace halvik::base {

// Windows has no SIGPIPE; its C runtime turns "\n" into "\r\n" unless a descriptor is binary.
void SetUpStdio() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
}

}  // namespace halvik::base
