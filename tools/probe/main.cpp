// halvik-probe: races a connection URI, prints its paths and relays standard input and output
// over one stream, like netcat.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/stdio_setup.h"
#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
  halvik::base::SetUpStdio();
  auto o = halvik::probe::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!o) {
    std::cerr << o.error().text() << "\n" << halvik::probe::kUsage;
    return 2;
  }
  // Events go to standard error when standard output carries the stream.
  std::FILE* events = o->dest ? stderr : stdout;
  if (auto err = halvik::probe::run(*o, events, STDIN_FILENO, STDOUT_FILENO)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::fflush(nullptr);
    std::_Exit(1);  // a reader of standard input may still be blocked
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
