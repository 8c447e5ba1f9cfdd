// The outbound of one proxy server: protocol settings, transport and security,
// the firewall mark on its sockets and multiplexing. Profiles that need a feature
// the installed core has removed are refused here with what to do instead.
#pragma once

#include <string>

#include "base/error.h"
#include "config/model.h"
#include "core/builder.h"
#include "core/probe.h"

namespace dorv::core {

// The outbound tagged `tag` for profile p. caps must already be the effective record
// (every flag true for an unprobed core).
base::Result<Outbound> buildProxyOutbound(const config::Profile& p, const std::string& tag, int mark,
                                          const Capabilities& caps, const Resolver& resolve);

// Transport and security settings of profile p.
base::Result<StreamSettings> buildStream(const config::Profile& p, int mark, const Capabilities& caps);

// The address written for the server: the profile's address, or what resolve answers
// for a host name when it answers something.
std::string serverAddress(const config::Profile& p, const Resolver& resolve);

}  // namespace dorv::core
