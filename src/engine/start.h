// Pieces of the start sequence that stand on their own: the core's configuration
// test, the port-conflict check, and the search for child processes an earlier run
// left behind.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/runner.h"
#include "core/builder.h"
#include "fault/log.h"
#include "fault/step.h"

namespace dorv::engine {

// Has the core test the file (`run -c PATH -test`): no error when it accepts it (or
// has no test flag); core.cannot_run or config.rejected otherwise.
base::Error validateCoreConfig(base::Runner& runner, const std::string& program, const std::string& path);

// Fails with config.port_in_use when a port an inbound listens on (TCP, and UDP
// where the inbound takes UDP) is held by another program. Inbounds with port 0
// are not checked.
base::Error checkPorts(const core::Config& c);
fault::stepError portInUse(const core::Inbound& in, const std::string& address, const base::Error& listenErr);
// The inbound's settings name a network that contains "udp".
bool inboundUsesUDP(const core::Inbound& in);
// The setting behind an inbound tag ("" for an unknown tag) and what the inbound is for.
std::string portSetting(const std::string& tag);
std::string inboundPurpose(const std::string& tag);

// Ids of the processes whose command line contains text (read from procRoot, /proc).
std::vector<int> pidsWithArg(const std::string& text, const std::string& procRoot = "/proc");
// Sends SIGTERM, then 300 ms later SIGKILL, to every process (but this one) whose
// command line names the run directory's xray.json or hev.yaml. A run directory
// that is not an absolute path is skipped: its file names would match too widely.
void killStaleChildren(const std::string& runDir, fault::StepLog log);

}  // namespace dorv::engine
