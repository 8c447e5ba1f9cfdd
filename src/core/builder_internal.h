// Pieces of Build, named here for their own tests. Not part of the module's
// interface: code outside src/core and its tests does not include this header.
#pragma once

#include <string>
#include <vector>

namespace dorv::core::internal {

// The first two WAN resolvers that are IPv4 literals and not loopback.
std::vector<std::string> localResolvers(const std::vector<std::string>& resolvers);
// The address the DNS inbound and outbound forward to.
std::string dnsTarget(const std::string& dns, const std::vector<std::string>& local);
// The host name of an encrypted DNS upstream that must itself be resolved; "" when none.
std::string resolverHost(const std::string& dns);
// The two fixed addresses of a well-known encrypted DNS host; empty when unknown.
const std::vector<std::string>* knownResolver(const std::string& host);
// The networks always sent direct, in order.
const std::vector<std::string>& reservedRanges();

}  // namespace dorv::core::internal
