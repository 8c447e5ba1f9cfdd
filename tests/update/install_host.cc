// Stands in for the daemon in the installer test: starts an installation from a
// signed release and exits as soon as the installer has been started, as the
// daemon does when the installer stops it.
//
//   update_install_host BASE KEY_B64 PREFIX LOG
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "update/service.h"

int main(int argc, char** argv) {
  using namespace dorv;
  if (argc != 5) return 2;
  platform::SetRunningVersion("1.0.0");
  ::setenv("HOST_PID", std::to_string(::getpid()).c_str(), 1);
  update::ServiceOptions o;
  o.prefix = argv[3];
  o.logPath = argv[4];
  std::string base = argv[1], key = argv[2];
  o.signedSource = [base, key]() -> std::optional<update::Source> {
    update::Source s;
    s.Base = base;
    s.Trust = *update::ParsePublic(key);
    return s;
  };
  update::Service svc(std::move(o));
  base::Error err = svc.InstallUpdate();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  return 0;
}
