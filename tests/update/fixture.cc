/*
 * Implements the update-test fixtures. ReleaseServer is a loopback HTTP or HTTPS server that
 * answers each path with a configured Reply and records headers and hit counts. UseCA guards the
 * SSL_CERT_FILE variable, KeyPair makes Ed25519 keys through OpenSSL, and a few helpers handle hex
 * and checksums. TarGz emits raw 512-byte ustar headers and gzip-compresses them with zlib. The
 * server's handler runs on the listener thread while tests call Set, Seen and Hits from their own,
 * so all three maps share one mutex, and an atomic stopping flag lets delayed replies end early.
 */
#include "update/fixture.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"

namespace dorv::updatetest {

ReleaseServer::ReleaseServer(bool tls) : tls_(tls) {
  if (tls) {
    diagtest::Cert ca = diagtest::MakeCert(diagtest::CertSpec("dorv test CA").CA());
    diagtest::Cert leaf = diagtest::MakeCert(diagtest::CertSpec("127.0.0.1").IPs({"127.0.0.1"}).IssuedBy(&ca));
    caFile_ = dir_ / "ca.pem";
    test::WriteText(caFile_, ca.PEM());
    srv_ = std::make_unique<httplib::SSLServer>(leaf.cert(), leaf.key());
  } else {
    srv_ = std::make_unique<httplib::Server>();
  }
  srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  // The port is chosen at bind time, before listening, so URL can report it at once; a
  // non-positive result means nothing was bound.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("release server: bind failed");
  // listen_after_bind blocks, so it runs on its own thread. The loop below spins until is_running
  // is true, so a test's first request cannot race the listener start.
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ReleaseServer::~ReleaseServer() {
  // The flag is set before stop, so any reply waiting in nap gives up and its handler returns;
  // stop and join then finish without sitting out long delays.
  stopping_ = true;
  srv_->stop();
  thread_.join();
}

void ReleaseServer::Set(const std::string& path, Reply r) {
  std::lock_guard lk(mu_);
  // A later Set for the same path replaces the earlier reply; a request already inside handle
  // keeps the copy it took.
  replies_[path] = std::move(r);
}

std::string ReleaseServer::URL(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ReleaseServer::Seen(const std::string& path, const std::string& header) {
  std::lock_guard lk(mu_);
  auto it = seen_.find(path);
  if (it == seen_.end()) return "";
  auto h = it->second.find(header);
  return h == it->second.end() ? "" : h->second;
}

int ReleaseServer::Hits(const std::string& path) {
  std::lock_guard lk(mu_);
  // operator[] inserts a zero for an unseen path, so a path never requested reports 0.
  return hits_[path];
}

namespace {
// Sleeps in small steps so that a stopping server is not held up.
void nap(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
}  // namespace

// Headers and hits are recorded before the lookup, so even a request answered 404 is visible to
// Seen and Hits. The reply is copied out and the lock released before any delay, so a slow reply
// does not block Set or other requests.
void ReleaseServer::handle(const httplib::Request& req, httplib::Response& res) {
  Reply r;
  {
    std::lock_guard lk(mu_);
    seen_[req.path] = req.headers;
    ++hits_[req.path];
    auto it = replies_.find(req.path);
    if (it == replies_.end()) {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    r = it->second;
  }
  nap(r.delay, stopping_);
  // A redirect is sent after the delay with only a Location; the Reply's status and body are not
  // used.
  if (!r.redirect.empty()) {
    res.set_redirect(r.redirect, 302);
    return;
  }
  res.status = r.status;
  if (r.stall.count() == 0) {
    res.set_content(r.body, "application/octet-stream");
    return;
  }
  // For a stall, the body goes through a content provider. The first call (offset 0) writes the
  // first half; the next call, at offset half, naps for stall and then writes the rest. A
  // 300003-byte body sends 150001 bytes, goes silent, then sends 150002. The shared_ptr keeps the
  // body alive across calls.
  auto body = std::make_shared<std::string>(r.body);
  res.set_content_provider(body->size(), "application/octet-stream",
                           [body, stall = r.stall, this](size_t offset, size_t, httplib::DataSink& sink) {
                             size_t half = body->size() / 2;
                             if (offset < half) return sink.write(body->data(), half);
                             nap(stall, stopping_);
                             return sink.write(body->data() + offset, body->size() - offset);
                           });
}

UseCA::UseCA(const std::string& file) {
  // Remembering whether the variable existed lets the destructor tell an absent variable apart
  // from an empty one when restoring it.
  if (const char* v = std::getenv("SSL_CERT_FILE")) old_ = v, had_ = true;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

UseCA::~UseCA() {
  if (had_)
    ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

KeyPair::KeyPair() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1) throw std::runtime_error("keygen");
  EVP_PKEY_CTX_free(ctx);
  key_.reset(k, EVP_PKEY_free);
}

// The default constructor first generates a throwaway key, which the key built from the seed then
// replaces. A seed OpenSSL rejects, such as one that is not 32 bytes for Ed25519, throws.
KeyPair KeyPair::FromSeed(const std::string& seed) {
  KeyPair p;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!k) throw std::runtime_error("bad seed");
  p.key_.reset(k, EVP_PKEY_free);
  return p;
}

std::string KeyPair::Public() const {
  std::string out(32, '\0');
  size_t len = out.size();
  // Ed25519 public keys are 32 bytes, so the buffer is exactly filled.
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::string KeyPair::PublicB64() const {
  return base::Base64Encode(Public());
}

std::string KeyPair::Sign(const std::string& msg) const {
  // Ed25519 signatures are 64 bytes. The whole message goes through one EVP_DigestSign call, with
  // a null digest at init, because Ed25519 hashes internally.
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string KeyPair::SignB64(const std::string& msg) const {
  return base::Base64Encode(Sign(msg));
}

std::string Hex(const std::string& bytes) {
  return base::HexEncode(bytes);
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Characters are read in pairs, so "ab" becomes byte 0xab. An odd trailing character is dropped,
  // and a non-hex pair makes std::stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string SumHex(const std::string& data) {
  return base::HexEncode(base::Sha256(data));
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload makes a missing directory yield no entries instead of throwing. The
  // refusal tests rely on this when they assert that nothing was left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// Lays out a ustar header in a zeroed 512-byte block. The name sits at 0 and the link target at
// 157, each cut at 100 bytes; octal mode, uid, gid, size and mtime follow, with the type flag at
// 156 and the "ustar" magic at 257. The checksum is the byte sum with its own 8-byte field counted
// as spaces, written as six octal digits, a NUL and a space.
void TarGz::header(const std::string& name, char type, const std::string& link, std::size_t size, int mode) {
  char h[512] = {0};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011zo", size);
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  tar_.append(h, sizeof h);
}

TarGz& TarGz::File(const std::string& name, const std::string& data, int mode) {
  header(name, '0', "", data.size(), mode);
  tar_ += data;
  // Data is padded with NULs to the next 512-byte boundary. 2000 bytes get 48 bytes of padding,
  // and an exact multiple gets none because of the outer % 512.
  tar_.append((512 - data.size() % 512) % 512, '\0');
  return *this;
}

TarGz& TarGz::Dir(const std::string& name) {
  header(name, '5', "", 0, 0755);
  return *this;
}

TarGz& TarGz::Symlink(const std::string& name, const std::string& target) {
  header(name, '2', target, 0, 0777);
  return *this;
}

TarGz& TarGz::Hardlink(const std::string& name, const std::string& target) {
  header(name, '1', target, 0, 0644);
  return *this;
}

TarGz& TarGz::Fifo(const std::string& name) {
  header(name, '6', "", 0, 0644);
  return *this;
}

TarGz& TarGz::LongName(const std::string& name) {
  std::string data = name + '\0';
  // The name plus its terminating NUL is stored as the data of a GNU "L" member, which readers
  // apply to the header that follows. This is how names past the 100-byte header field get
  // through.
  header("././@LongLink", 'L', "", data.size(), 0644);
  tar_ += data;
  tar_.append((512 - data.size() % 512) % 512, '\0');
  return *this;
}

std::string TarGz::Bytes() const {
  // Two zero blocks mark the end of the tar stream.
  std::string raw = tar_ + std::string(1024, '\0');
  z_stream z{};
  // A window of 15 + 16 asks zlib for a gzip wrapper instead of its own zlib format. The output
  // buffer is sized from deflateBound so that a single Z_FINISH call completes the stream.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void TarGz::Write(const std::string& path) const {
  test::WriteText(path, Bytes());
}

}  // namespace dorv::updatetest
