// A TLS client handshake over a Conn that does not verify the peer: the latency
// test only times it, and the certificate fetch verifies the chain on its own
// afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/conn.h"

namespace dorv::diag {

// Performs a TLS 1.2-or-later client handshake on c within c's deadline. The server
// name goes out as SNI unless it is empty or an IP address (SNI carries host names
// only). Returns the DER encoding of every certificate the server presented, in the
// order sent, leaf first.
base::Result<std::vector<std::string>> ClientHandshake(Conn& c, std::string_view serverName);

}  // namespace dorv::diag
