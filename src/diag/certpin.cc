/*
 * Connects to a TLS server, records each certificate it presents, checks the chain with OpenSSL
 * against chosen roots, and judges what the leaf suggests about pinning. Fetch dials and runs the
 * handshake under one deadline, then parses each DER certificate into a CertInfo; the hex SHA-256
 * of the leaf becomes the pin. Trust is checked twice against the same store, once without a name
 * and once with the SNI, so NameMatch implies Trusted. Describe works only from the recorded text
 * fields, so it can run on a stored Result.
 */
#include "diag/certpin.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/crypto.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "diag/conn.h"
#include "diag/tlsclient.h"

namespace dorv::diag {

using base::Error;
using base::Errorf;

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// d2i_X509 yields null for unreadable DER; the null pointer is returned as is, and callers check
// it.
X509Ptr parseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

// Returns "" for a null name or when the memory BIO cannot be made.
std::string nameText(const X509_NAME* n) {
  if (!n) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  if (!b) return "";
  // RFC 2253 order and escaping, but UTF-8 stays readable instead of \XX escapes.
  X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(b.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// The text is UTC with a trailing Z, the form Describe parses back with ParseRFC3339; "" when
// conversion fails.
std::string timeText(const ASN1_TIME* t) {
  struct tm tm = {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The trusted roots: the given bundle or directory, else the system's store.
StorePtr loadRoots(const TrustRoots& roots) {
  StorePtr store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return store;
  // The system defaults are used only when neither a file nor a directory is given; load results
  // are not checked, so a store that loaded nothing verifies nothing.
  if (roots.File.empty() && roots.Dir.empty()) {
    X509_STORE_set_default_paths(store.get());
  } else {
    if (!roots.File.empty()) X509_STORE_load_file(store.get(), roots.File.c_str());
    if (!roots.Dir.empty()) X509_STORE_load_path(store.get(), roots.Dir.c_str());
  }
  ERR_clear_error();  // a missing default location is not an error here
  return store;
}

// chain[0] is the leaf and the rest go into the untrusted pool, skipping null entries; an empty
// chain or an unreadable leaf fails.
bool verifyWith(X509_STORE* store, const std::vector<X509*>& chain, std::string_view name) {
  if (!store || chain.empty() || !chain[0]) return false;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  // sk_X509_free frees only the stack, not its certificates, which stay owned by the caller.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> pool(sk_X509_new_null(),
                                                                  [](STACK_OF(X509) * s) { sk_X509_free(s); });
  if (!ctx || !pool) return false;
  for (size_t i = 1; i < chain.size(); ++i)
    if (chain[i]) sk_X509_push(pool.get(), chain[i]);
  if (X509_STORE_CTX_init(ctx.get(), store, chain[0], pool.get()) != 1) return false;
  // The server purpose requires the leaf to be usable for TLS server authentication.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (!name.empty()) {
    X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx.get());
    std::string n(name);
    // An IP literal is matched as an address rather than as a host name.
    if (IsIPLiteral(n)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(p, n.c_str()) != 1) return false;
    } else {
      // Names are matched against the subject alternative names only.
      X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      if (X509_VERIFY_PARAM_set1_host(p, n.c_str(), n.size()) != 1) return false;
    }
  }
  bool ok = X509_verify_cert(ctx.get()) == 1;
  // Clearing the queue keeps a failed verification from leaving errors for later OpenSSL calls on
  // this thread.
  ERR_clear_error();
  return ok;
}

}  // namespace

const base::JsonTable<CertInfo>& CertInfo::Table() {
  static const auto t = base::JsonTable<CertInfo>("CertInfo")
                            .Add("subject", &CertInfo::Subject)
                            .Add("issuer", &CertInfo::Issuer)
                            .Add("not_before", &CertInfo::NotBefore)
                            .Add("not_after", &CertInfo::NotAfter)
                            .Add("sha256", &CertInfo::SHA256)
                            .Add("is_ca", &CertInfo::IsCA, base::Omit::Empty);
  return t;
}

const base::JsonTable<Nature>& Nature::Table() {
  static const auto t = base::JsonTable<Nature>("Nature")
                            .Add("self_signed", &Nature::SelfSigned)
                            .Add("lifetime_hours", &Nature::LifetimeHours)
                            .Add("age_hours", &Nature::AgeHours)
                            .Add("note", &Nature::Note, base::Omit::Empty);
  return t;
}

const base::JsonTable<Result>& Result::Table() {
  static const auto t = base::JsonTable<Result>("Result")
                            .Add("pin", &Result::Pin)
                            .Add("endpoint", &Result::Endpoint)
                            .Add("sni", &Result::SNI)
                            .Add("chain", &Result::Chain)
                            .Add("trusted", &Result::Trusted)
                            .Add("name_match", &Result::NameMatch);
  return t;
}

std::string LeafHash(std::string_view der) {
  return base::HexEncode(base::Sha256(der));
}

// owned keeps each parsed certificate alive while chain holds raw pointers to them.
bool verifies(const std::vector<std::string>& chainDER, std::string_view name, const TrustRoots& roots) {
  std::vector<X509Ptr> owned;
  std::vector<X509*> chain;
  for (const auto& d : chainDER) {
    owned.push_back(parseDER(d));
    chain.push_back(owned.back().get());
  }
  StorePtr store = loadRoots(roots);
  return verifyWith(store.get(), chain, name);
}

base::Result<Result> Fetch(std::string_view address, int port, std::string_view serverName,
                           std::chrono::milliseconds limit, const TrustRoots& roots) {
  if (address.empty()) return Error::New("no server address");
  if (port < 1 || port > 65535) return Errorf("invalid port %d", port);
  Result r;
  // Without a server name the address itself is sent as SNI.
  r.SNI = std::string(serverName.empty() ? address : serverName);
  r.Endpoint = JoinHostPort(address, std::to_string(port));

  // The deadline is fixed before dialing so dial and handshake share one limit; a zero limit sets
  // no deadline on the connection.
  const auto deadline = Clock::now() + limit;
  auto dialed = DialTCP(r.Endpoint, limit);
  if (!dialed.ok()) return Errorf("TLS handshake with %s (sni %s): %w", r.Endpoint, r.SNI, dialed.error());
  Conn c = std::move(*dialed);
  if (limit.count() > 0) c.SetDeadline(deadline);
  auto der = ClientHandshake(c, r.SNI);
  // Only the certificates are needed, so the connection is closed right after the handshake,
  // whatever its outcome.
  c.Close();
  if (!der.ok()) return Errorf("TLS handshake with %s (sni %s): %w", r.Endpoint, r.SNI, der.error());
  if (der->empty()) return Errorf("%s presented no certificate", r.Endpoint);

  std::vector<X509Ptr> owned;
  std::vector<X509*> chain;
  r.Chain.MarkFilled();
  for (const auto& d : *der) {
    X509Ptr x = parseDER(d);
    CertInfo ci;
    ci.SHA256 = LeafHash(d);
    // An unreadable certificate still gets an entry with its hash and empty text fields, and its
    // null pointer is skipped by verifyWith.
    if (x) {
      ci.Subject = nameText(X509_get_subject_name(x.get()));
      ci.Issuer = nameText(X509_get_issuer_name(x.get()));
      ci.NotBefore = timeText(X509_get0_notBefore(x.get()));
      ci.NotAfter = timeText(X509_get0_notAfter(x.get()));
      ci.IsCA = (X509_get_extension_flags(x.get()) & EXFLAG_CA) != 0;
    }
    r.Chain.push_back(std::move(ci));
    // get is taken before the move; moving into owned keeps the certificate alive, so the pointer
    // stays valid.
    chain.push_back(x.get());
    owned.push_back(std::move(x));
  }
  r.Pin = LeafHash((*der)[0]);

  StorePtr store = loadRoots(roots);
  r.Trusted = verifyWith(store.get(), chain, "");
  // The name check runs only when the chain is trusted without one.
  r.NameMatch = r.Trusted && verifyWith(store.get(), chain, r.SNI);
  return r;
}

Nature Result::Describe(std::time_t now) const {
  return diag::Describe(*this, now);
}

// An empty chain gives a default Nature. SelfSigned compares the subject and issuer text, not
// signatures.
Nature Describe(const Result& r, std::time_t now) {
  Nature n;
  if (r.Chain.empty()) return n;
  const CertInfo& leaf = r.Chain.front();
  n.SelfSigned = leaf.Subject == leaf.Issuer;
  std::time_t nb = 0, na = 0;
  if (base::ParseRFC3339(leaf.NotBefore, nb) && base::ParseRFC3339(leaf.NotAfter, na)) {
    // Integer division truncates: NotBefore at 00:00 and NotAfter 72 hours later give a lifetime
    // of 259200 / 3600 = 72 hours.
    n.LifetimeHours = static_cast<long long>(na - nb) / 3600;
    n.AgeHours = static_cast<long long>(now - nb) / 3600;
  }
  bool trusted = r.Trusted;
  // The first matching case sets the note: short lifetime, then recent trusted, then recent
  // self-signed, then untrusted and not self-signed. A trusted 72-hour certificate that is 10
  // hours old gets the renewal note.
  if (n.LifetimeHours >= 1 && n.LifetimeHours <= 48) {
    n.Note = "this certificate is only valid for about " + std::to_string(n.LifetimeHours) +
             " hours, so the server replaces it several times a day and any pin taken from it will stop matching "
             "just as often. Pinning is the wrong arrangement here: give the server a name and a certificate "
             "issued for it";
  } else if (trusted && n.AgeHours < 48) {
    n.Note =
        "a public authority vouches for this certificate and it was issued within the last two days, which is what "
        "a routine renewal looks like. A certificate that verifies on its own does not need pinning at all — point "
        "the profile at the name it was issued for and the next renewal will pass unnoticed";
  } else if (n.SelfSigned && n.AgeHours < 48) {
    n.Note =
        "this certificate signs itself and was made within the last two days, which is what a server does when its "
        "panel or proxy was restarted. It will happen again on the next restart";
  } else if (!trusted && !n.SelfSigned) {
    n.Note =
        "no public authority vouches for this certificate and it was not issued by the server itself, so look at "
        "the issuer above before trusting it: this is the case a pin exists to catch";
  }
  return n;
}

}  // namespace dorv::diag
