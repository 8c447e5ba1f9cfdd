// The endpoints of the latency test of every server: POST /api/latency runs it
// (one at a time) and answers the report; GET /api/latency tells whether one is
// running and gives the last report, and while one runs its figures so far
// ("progress", a report whose figures still to come are neither OK nor failed).
#pragma once

#include <memory>

#include "config/backend.h"
#include "control/http.h"
#include "engine/latency.h"

namespace dorv::control {

struct LatencyEndpoints {
  Handler run;   // POST /api/latency[?probe=URL]
  Handler last;  // GET /api/latency
};

LatencyEndpoints LatencyHandlers(config::Backend& store, std::shared_ptr<engine::LatencyTest> test);

}  // namespace dorv::control
