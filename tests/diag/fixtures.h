// Fixtures for the diagnostics tests: certificates made on the spot, small loopback
// servers (TLS, scripted SOCKS) and a real SOCKS5 server process.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace dorv::diagtest {

// A key and a certificate.
class Cert {
 public:
  Cert() = default;
  Cert(EVP_PKEY* k, X509* c) : key_(k, &EVP_PKEY_free), cert_(c, &X509_free) {}
  EVP_PKEY* key() const { return key_.get(); }
  X509* cert() const { return cert_.get(); }
  std::string DER() const;
  std::string PEM() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
};

struct CertSpec {
  explicit CertSpec(std::string commonName) : cn(std::move(commonName)) {}
  CertSpec& Org(std::string o) { return org = std::move(o), *this; }
  CertSpec& DNS(std::vector<std::string> d) { return dns = std::move(d), *this; }
  CertSpec& IPs(std::vector<std::string> i) { return ips = std::move(i), *this; }
  CertSpec& NotBefore(long secsFromNow) { return notBeforeSecs = secsFromNow, *this; }
  CertSpec& Lifetime(long secs) { return lifetimeSecs = secs, *this; }
  CertSpec& CA() { return ca = true, *this; }
  CertSpec& IssuedBy(const Cert* c) { return issuer = c, *this; }

  std::string cn;
  std::string org;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  long notBeforeSecs = -3600;             // relative to now
  long lifetimeSecs = 10L * 365 * 86400;  // from not-before
  bool ca = false;
  const Cert* issuer = nullptr;  // null: self-signed
};

Cert MakeCert(const CertSpec& spec);

// Accepts connections on 127.0.0.1 and hands each accepted socket to handler, one
// after another, on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> handler);
  ~LoopbackServer();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  void loop();
  std::function<void(int)> handler_;
  int lfd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A TLS server presenting chain[0] with key, followed by the rest of the chain.
// It completes handshakes and records the server name each client sent.
class TLSServer {
 public:
  TLSServer(const std::vector<Cert>& chain);
  ~TLSServer();
  int port() const { return server_->port(); }
  std::string addr() const { return server_->addr(); }
  int handshakes() const { return handshakes_.load(); }
  std::string lastServerName();

 private:
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  std::string lastName_;
  std::unique_ptr<LoopbackServer> server_;
};

// Polls cond until it holds (true) or 10 seconds pass (false): for counters that
// server threads update after the client is already done.
bool Eventually(const std::function<bool()>& cond);

// A free TCP port on 127.0.0.1, shared with the other tests' helpers.
using test::FreePort;

// microsocks listening on 127.0.0.1; Ok() is false when it is not installed or
// did not come up.
class MicroSocks {
 public:
  MicroSocks();
  ~MicroSocks();
  bool Ok() const { return ok_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Socket helpers for scripted servers.
bool ReadN(int fd, std::string& out, size_t n);
void WriteStr(int fd, const std::string& s);

}  // namespace dorv::diagtest
