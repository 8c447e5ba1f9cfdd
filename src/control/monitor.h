// The connection endpoints: the kernel's connection table per LAN client
// (GET /api/connections) and the switch for per-connection byte counters
// (POST /api/connections/accounting). The daemon puts them into the server's
// extension slots.
#pragma once

#include <memory>

#include "control/api.h"
#include "diag/netmon.h"
#include "fault/log.h"

namespace dorv::control {

// Reads the table with the LAN networks of the engine's current environment.
Handler ConnectionsEndpoint(std::shared_ptr<EngineView> engine, diag::ConntrackFiles files = {});
Handler AccountingEndpoint(std::shared_ptr<fault::LogRing> log, diag::ConntrackFiles files = {});

}  // namespace dorv::control
