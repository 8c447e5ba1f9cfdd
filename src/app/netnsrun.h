// A development run (DORV_ROOT) normally keeps its hands off the host: no capture
// rules, no tunnel. The end-to-end lab and `make demo` run the daemon inside a
// network namespace of their own and need the real thing there, with the files
// still under the temporary root. DORV_NETNS_CAPTURE=1 asks for that, and it is
// granted only when the daemon runs in a named namespace (one that `ip netns add`
// made, under /run/netns) that is not the one of process 1, so a development run
// in the host's namespace can never install anything.
#pragma once

#include <string>

namespace dorv::app {

// Empty when a development run may install capture rules and the tunnel here;
// otherwise why not (also when DORV_NETNS_CAPTURE is not set).
std::string NamespacedCaptureRefusal();

// Whether DORV_NETNS_CAPTURE asks for capture at all ("1").
bool NamespacedCaptureAsked();

}  // namespace dorv::app
