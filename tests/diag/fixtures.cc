#include "diag/fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace dorv::diagtest {

namespace {
// The servers here write to sockets that clients may already have closed.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

// i2d_X509 allocates the buffer when handed a null pointer, so the bytes are copied out and the
// buffer is released with OPENSSL_free.
std::string Cert::DER() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert_.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The memory BIO owns its data, so the bytes are copied into the string before BIO_free.
std::string Cert::PEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert_.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

namespace {

// The context holds issuer and subject because the "hash" and "keyid:always" values compute key
// identifiers from them. No config database is used, and an unparsable value throws.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

Cert MakeCert(const CertSpec& s) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* x = X509_new();
  // Version value 2 denotes an X.509 v3 certificate, the version that carries extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  // 16 random bytes with the top bit cleared, so the DER integer is positive.
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Validity is relative to the current time. notBefore is now plus notBeforeSecs (negative for
  // the past), and notAfter adds lifetimeSecs on top, so the lifetime does not depend on the
  // start.
  X509_gmtime_adj(X509_getm_notBefore(x), s.notBeforeSecs);
  X509_gmtime_adj(X509_getm_notAfter(x), s.notBeforeSecs + s.lifetimeSecs);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  // O goes in before CN; the subject strings the tests expect list them the other way round, CN
  // first.
  if (!s.org.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.org.c_str()), -1, -1,
                               0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1,
                             0);
  // Without an issuer the certificate names itself as issuer and is signed with its own key, which
  // makes subject equal issuer.
  X509* issuerCert = s.issuer ? s.issuer->cert() : x;
  EVP_PKEY* signKey = s.issuer ? s.issuer->key() : key;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  addExt(x, issuerCert, NID_subject_key_identifier, "hash");
  // An authority key identifier is added only when another certificate signs.
  if (s.issuer) addExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (s.ca) {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExt(x, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  std::string san;
  // The alternative names form one comma-separated list, with DNS entries before IP entries. The
  // extension is left out when there are none.
  for (const auto& d : s.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : s.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExt(x, issuerCert, NID_subject_alt_name, san);
  if (X509_sign(x, signKey, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
  return Cert(key, x);
}

// Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back. The
// stop pipe exists before the thread starts, so loop() can always poll it.
LoopbackServer::LoopbackServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0)
    throw std::runtime_error("listen failed");
  socklen_t len = sizeof a;
  ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { loop(); });
}

// One byte on the stop pipe wakes poll in loop(). The thread is joined before the descriptors
// close, so it never polls a closed or reused descriptor.
LoopbackServer::~LoopbackServer() {
  char c = 'x';
  (void)!::write(stop_[1], &c, 1);
  thread_.join();
  ::close(lfd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

// Connections are handled one at a time on this thread, so a blocking handler delays the next
// accept until it returns or its socket times out.
void LoopbackServer::loop() {
  for (;;) {
    pollfd p[2] = {{lfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // A stop request wins even when a connection is also pending.
    if (p[1].revents) return;
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    // A stuck client must not hang the test: reads and writes give up after 5 s.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handler_(fd);
    ::close(fd);
  }
}

// The first Cert supplies the certificate and key, and the rest go out as extra chain
// certificates; at(0) throws on an empty chain.
TLSServer::TLSServer(const std::vector<Cert>& chain) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, chain.at(0).cert());
  SSL_CTX_use_PrivateKey(ctx_, chain.at(0).key());
  for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx_, chain[i].cert());
  server_ = std::make_unique<LoopbackServer>([this](int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // The client's SNI, or empty when none was sent, is stored before handshakes_ rises. Tests
      // rely on this order when they wait for a handshake and then read lastServerName().
      const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard<std::mutex> l(mu_);
        lastName_ = sn ? sn : "";
      }
      ++handshakes_;
      SSL_shutdown(ssl);
    }
    // Empties this thread's OpenSSL error queue, so a failed handshake leaves nothing behind for
    // the next connection.
    ERR_clear_error();
    SSL_free(ssl);
  });
}

TLSServer::~TLSServer() {
  // The server thread uses ctx_, so it is stopped and joined before the context is freed.
  server_.reset();
  SSL_CTX_free(ctx_);
}

std::string TLSServer::lastServerName() {
  std::lock_guard<std::mutex> l(mu_);
  return lastName_;
}

// Polls every 5 ms and gives up after 10 s, returning whether the condition became true.
bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(5000);
  }
  return true;
}

MicroSocks::MicroSocks() {
  const char* candidates[] = {"/usr/bin/microsocks", "/usr/local/bin/microsocks"};
  const char* prog = nullptr;
  // When both paths are executable the later one wins. With neither, the constructor returns
  // without starting anything or setting ok_.
  for (const char* c : candidates)
    if (::access(c, X_OK) == 0) prog = c;
  if (!prog) return;
  port_ = FreePort();
  std::string portText = std::to_string(port_);
  const char* argv[] = {prog, "-i", "127.0.0.1", "-p", portText.c_str(), nullptr};
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Dies with the test even when the test crashes; only async-signal-safe calls here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Catches a parent that died before prctl took effect, when the death signal would never
    // arrive.
    if (::getppid() != parent) ::_exit(1);
    // Output goes to /dev/null so the child stays out of the test log; exit code 127 reports a
    // failed exec.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(prog, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  if (pid_ < 0) return;
  // Wait until it listens.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Probes the port every 20 ms for up to 5 s. ok_ is set only after a connect succeeds, so a
  // caller can tell whether the server came up.
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) {
      ok_ = true;
      return;
    }
    ::usleep(20000);
  }
}

MicroSocks::~MicroSocks() {
  // Sends SIGTERM and then waits, so the child is reaped before the object goes away.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Reads exactly n bytes in chunks of at most 512. Returns false on end of stream or an error such
// as a receive timeout, leaving whatever arrived in out.
bool ReadN(int fd, std::string& out, size_t n) {
  out.clear();
  char buf[512];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; short writes and errors are ignored.
void WriteStr(int fd, const std::string& s) {
  (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

}  // namespace dorv::diagtest
