#include "app/cli.h"

#include <cstdio>

namespace dorv::app {

// The command-line client plugs in here.
int RunCLI(const std::vector<std::string>&) {
  std::fputs("{\"error\":\"this build has no command-line client yet; run the daemon as dorvd\"}\n", stderr);
  return 1;
}

}  // namespace dorv::app
