/*
 * Chooses daemon or client from the program name or first argument, dropping a leading "daemon"
 * before handing over.
 */
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/daemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = argc > 0 ? argv[0] : "dorv";
  if (dorv::app::isDaemonInvocation(name, args)) {
    if (!args.empty() && args[0] == "daemon") args.erase(args.begin());
    return dorv::app::RunDaemon(args);
  }
  return dorv::app::RunCLI(args);
}
