// Build, which assembles the proxy core's configuration document (core/document.h)
// for one connection target.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/model.h"
#include "core/document.h"
#include "core/probe.h"

namespace dorv::core {

// Resolves a server host name to one address; "" when it could not.
using Resolver = std::function<std::string(const std::string& host)>;

struct BuildInput {
  std::optional<config::Profile> Profile{};
  std::optional<config::Group> Group{};    // decides the outbounds when both are given
  std::vector<config::Profile> Members{};  // the group's member profiles, in order
  std::optional<config::Settings> Settings{};
  std::vector<std::string> Bypass{};     // LAN networks, then bypass_ip
  std::vector<std::string> Resolvers{};  // the WAN's DNS resolvers
  std::vector<config::Rule> Rules{};
  Capabilities Caps{};
  Resolver Resolve{};  // may be empty
  // Whether geodata is installed; unset asks AssetsAvailable(). Set by tests
  // so a document does not depend on the files of the machine it is built on.
  std::optional<bool> Geodata{};
};

// Assembles the core's configuration for one target. Calls only Resolve and the
// geodata test; the errors of validation and of the server outbounds pass unchanged.
base::Result<Config> Build(BuildInput in);

}  // namespace dorv::core
