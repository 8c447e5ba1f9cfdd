#include "app/daemon.h"

namespace dorv::app {

// The engine, the API server, the portal and the update watcher plug in here as
// they are built; until then the daemon runs with what it has.
DaemonParts MakeDaemonParts(const DaemonContext&) {
  return DaemonParts{};
}

}  // namespace dorv::app
