// The client's edit of one subscription: its name, address, refresh interval, user
// agent and request headers.
#pragma once

#include <string>
#include <vector>

#include "app/clicore.h"
#include "base/error.h"

namespace dorv::app {

// `dorv sub-set <id> key=value...`: reads the stored subscription, applies the
// changes and sends it back with PUT /api/subscriptions/{id}; prints the answer.
base::Error setSubscription(const Client& c, const std::vector<std::string>& args);

}  // namespace dorv::app
