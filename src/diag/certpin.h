// Certificate fetch and pin advice: the chain a TLS server presents, the pin of its
// leaf (SHA-256 of the DER, the form profiles store in pinned_cert), whether the
// chain is publicly trusted and matches the name in use, and advice on whether
// pinning suits the server.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace dorv::diag {

struct CertInfo {
  std::string Subject;    // RFC 2253
  std::string Issuer;     // RFC 2253
  std::string NotBefore;  // UTC, RFC 3339 without fractions
  std::string NotAfter;
  std::string SHA256;  // lowercase hex of the DER
  bool IsCA = false;
  static const base::JsonTable<CertInfo>& Table();
};

// What pinning would mean for this server.
struct Nature {
  bool SelfSigned = false;
  long long LifetimeHours = 0;
  long long AgeHours = 0;  // negative for a certificate dated in the future
  std::string Note;
  static const base::JsonTable<Nature>& Table();
};

// The outcome of a fetch. (Inside this namespace the name shadows base::Result; the
// code here always spells the latter out.)
struct Result {
  std::string Pin;             // LeafHash of the first certificate
  std::string Endpoint;        // host:port as dialled
  std::string SNI;             // the server name sent
  base::List<CertInfo> Chain;  // as the server sent it, leaf first
  bool Trusted = false;        // verifies against the trusted roots, names aside
  bool NameMatch = false;      // verifies for the name in SNI
  static const base::JsonTable<Result>& Table();
  Nature Describe(std::time_t now) const;
};

// Where the trusted roots come from. Empty means the system's store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR, as set up at start).
struct TrustRoots {
  std::string File;  // a PEM bundle
  std::string Dir;   // a hashed certificate directory
};

// Connects to address:port, completes a TLS handshake without verification within
// limit (connection and handshake together), records the chain and verifies it on
// its own afterwards. serverName empty means the address.
base::Result<Result> Fetch(std::string_view address, int port, std::string_view serverName,
                           std::chrono::milliseconds limit, const TrustRoots& roots = {});

// The pin of a DER-encoded certificate: 64 lowercase hex characters.
std::string LeafHash(std::string_view der);

// The advice for a fetched chain at time now.
Nature Describe(const Result& r, std::time_t now);

// Verifies a DER chain (leaf first) for server authentication at the current time;
// name, when not empty, must match (an IP address against the IP addresses). Exposed
// for the pin check on connect and for tests.
bool verifies(const std::vector<std::string>& chainDER, std::string_view name, const TrustRoots& roots);

}  // namespace dorv::diag
