// The certificate check after a failed data check: what the server presents now
// against the pin the profile stores, as detail lines for the failure, and whether
// the profile lets the engine accept the new certificate on its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "config/model.h"
#include "diag/certpin.h"

namespace dorv::engine {

struct pinLook {
  bool Changed = false;
  std::string Previous;  // the stored pin
  diag::Result Found;    // what the server presented
  diag::Nature Nature;
};

// How the engine fetches a server's certificate (diag::Fetch in the daemon).
using CertFetcher = std::function<base::Result<diag::Result>(
    const std::string& address, int port, const std::string& serverName, std::chrono::milliseconds limit)>;

// None unless the profile pins a certificate and uses TLS, or when the fetch fails.
std::optional<pinLook> inspectPin(const config::Profile* profile, std::chrono::milliseconds limit,
                                  const CertFetcher& fetch);
// The detail lines for a look; "" without one.
std::string describe(const std::optional<pinLook>& look);
// The detail text and whether the new certificate may be accepted without a person.
std::pair<std::string, bool> pinOutcomeFor(const config::Profile& profile, const std::optional<pinLook>& look);
// A pin cut to 16 characters and "…".
std::string shortPin(const std::string& pin);

}  // namespace dorv::engine
