// The client role.
#pragma once

#include <string>
#include <vector>

namespace dorv::app {

// Runs one client command; the result is the exit status.
int RunCLI(const std::vector<std::string>& args);

}  // namespace dorv::app
