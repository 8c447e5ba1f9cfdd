// Pieces of the self-test's Run, named here for their own tests. Not part of the
// module's interface: code outside src/diag and its tests does not include this header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "diag/selftest.h"

namespace dorv::diag::internal {

// A TLS handshake on c with the target's host as server name, within 8 seconds,
// without verifying the certificate: only the time matters.
base::Error handshake(Conn& c, std::string_view target);

// Runs attempt up to rounds times (the first always; later ones only until the
// deadline) and summarises the timings.
Stat measure(std::string label, int rounds, Clock::time_point deadline, const std::function<base::Error()>& attempt);

struct VerdictLine {
  std::string Code;
  std::string Sentence;
};
VerdictLine verdict(const Report& r);

}  // namespace dorv::diag::internal
