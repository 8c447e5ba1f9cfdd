// `dorv ping --all`: the latency of every server, as a table sorted by the real delay.
#pragma once

#include <string>
#include <vector>

#include "app/clicore.h"
#include "base/error.h"
#include "engine/latency.h"

namespace dorv::app {

// args are those after "--all": "--json" prints the answer as it came; an http://
// or https:// address (or probe=address) is the probe address to use.
base::Error runPingAll(const Console& io, const std::vector<std::string>& args);
base::Error runPingAll(const Client& c, const std::vector<std::string>& args);

// The report as the table prints it: fastest real delay first, then the servers that
// only answered TCP (fastest first), then the rest, each group in its own order.
std::string latencyTable(const engine::LatencyReport& r);
std::vector<engine::ServerLatency> sortedByDelay(std::vector<engine::ServerLatency> servers);

}  // namespace dorv::app
