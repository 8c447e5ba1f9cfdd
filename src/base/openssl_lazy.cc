// libcrypto and libssl, loaded on first use. The program is not linked against
// OpenSSL: it defines the OpenSSL functions it calls itself, and each definition opens
// the library the first time one of them is called and forwards to it. The client
// commands hash nothing and speak no TLS, so they start without mapping and relocating
// the two libraries (most of what is left of their start-up time); the daemon opens
// both before it starts (RunDaemon) and refuses to run without them.
//
// A new OpenSSL call elsewhere in the program needs its line in the tables below:
// without it the link fails, since nothing links OpenSSL any more.
#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>

#include "base/crypto.h"

// X(return type, name, parameters, arguments, result without the library): the
// result is the one the function itself gives for a failure, so callers take the
// path they take for any other OpenSSL failure.
#define DORV_LIBCRYPTO(X)                                                                                            \
  X(int, ASN1_TIME_to_tm, (const ASN1_TIME* s, struct tm* tm), (s, tm), 0)                                           \
  X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg), 0)                              \
  X(size_t, BIO_ctrl_pending, (BIO * b), (b), 0)                                                                     \
  X(int, BIO_free, (BIO * b), (b), 0)                                                                                \
  X(BIO*, BIO_new, (const BIO_METHOD* type), (type), nullptr)                                                        \
  X(int, BIO_read, (BIO * b, void* data, int len), (b, data, len), -1)                                               \
  X(const BIO_METHOD*, BIO_s_mem, (), (), nullptr)                                                                   \
  X(int, BIO_write, (BIO * b, const void* data, int len), (b, data, len), -1)                                        \
  X(void, CRYPTO_free, (void* p, const char* file, int line), (p, file, line), void())                               \
  X(int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len), 1)                                  \
  X(void, ERR_clear_error, (), (), void())                                                                           \
  X(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len), void())                       \
  X(unsigned long, ERR_peek_last_error, (), (), 0)                                                                   \
  X(const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)                                           \
  X(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s), 0)                \
  X(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl), 0)              \
  X(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t n), (ctx, d, n), 0)                              \
  X(int, EVP_DigestVerify,                                                                                           \
    (EVP_MD_CTX * ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen),            \
    (ctx, sig, siglen, tbs, tbslen), 0)                                                                              \
  X(int, EVP_DigestVerifyInit,                                                                                       \
    (EVP_MD_CTX * ctx, EVP_PKEY_CTX * *pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),                         \
    (ctx, pctx, type, e, pkey), 0)                                                                                   \
  X(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx), void())                                                        \
  X(EVP_MD_CTX*, EVP_MD_CTX_new, (), (), nullptr)                                                                    \
  X(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey), void())                                                          \
  X(EVP_PKEY*, EVP_PKEY_new_raw_public_key, (int type, ENGINE* e, const unsigned char* pub, size_t len),             \
    (type, e, pub, len), nullptr)                                                                                    \
  X(const EVP_MD*, EVP_sha256, (), (), nullptr)                                                                      \
  X(unsigned char*, HMAC,                                                                                            \
    (const EVP_MD* md, const void* key, int keylen, const unsigned char* data, size_t n, unsigned char* out,         \
     unsigned int* outlen),                                                                                          \
    (md, key, keylen, data, n, out, outlen), nullptr)                                                                \
  X(void, OPENSSL_sk_free, (OPENSSL_STACK * st), (st), void())                                                       \
  X(OPENSSL_STACK*, OPENSSL_sk_new_null, (), (), nullptr)                                                            \
  X(int, OPENSSL_sk_num, (const OPENSSL_STACK* st), (st), -1)                                                        \
  X(int, OPENSSL_sk_push, (OPENSSL_STACK * st, const void* data), (st, data), 0)                                     \
  X(void*, OPENSSL_sk_value, (const OPENSSL_STACK* st, int i), (st, i), nullptr)                                     \
  X(int, PKCS5_PBKDF2_HMAC,                                                                                          \
    (const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter, const EVP_MD* md, int keylen,  \
     unsigned char* out),                                                                                            \
    (pass, passlen, salt, saltlen, iter, md, keylen, out), 0)                                                        \
  X(int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)                                                   \
  X(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md), nullptr)              \
  X(int, X509_NAME_print_ex, (BIO * out, const X509_NAME* nm, int indent, unsigned long flags),                      \
    (out, nm, indent, flags), -1)                                                                                    \
  X(void, X509_STORE_CTX_free, (X509_STORE_CTX * ctx), (ctx), void())                                                \
  X(X509_VERIFY_PARAM*, X509_STORE_CTX_get0_param, (const X509_STORE_CTX* ctx), (ctx), nullptr)                      \
  X(int, X509_STORE_CTX_init, (X509_STORE_CTX * ctx, X509_STORE * store, X509 * target, STACK_OF(X509) * untrusted), \
    (ctx, store, target, untrusted), 0)                                                                              \
  X(X509_STORE_CTX*, X509_STORE_CTX_new, (), (), nullptr)                                                            \
  X(int, X509_STORE_CTX_set_purpose, (X509_STORE_CTX * ctx, int purpose), (ctx, purpose), 0)                         \
  X(void, X509_STORE_free, (X509_STORE * s), (s), void())                                                            \
  X(int, X509_STORE_load_file, (X509_STORE * s, const char* file), (s, file), 0)                                     \
  X(int, X509_STORE_load_path, (X509_STORE * s, const char* path), (s, path), 0)                                     \
  X(X509_STORE*, X509_STORE_new, (), (), nullptr)                                                                    \
  X(int, X509_STORE_set_default_paths, (X509_STORE * s), (s), 0)                                                     \
  X(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM * p, const char* name, size_t len), (p, name, len), 0)      \
  X(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * p, const char* ip), (p, ip), 0)                         \
  X(void, X509_VERIFY_PARAM_set_hostflags, (X509_VERIFY_PARAM * p, unsigned int flags), (p, flags), void())          \
  X(void, X509_free, (X509 * x), (x), void())                                                                        \
  X(const ASN1_TIME*, X509_get0_notAfter, (const X509* x), (x), nullptr)                                             \
  X(const ASN1_TIME*, X509_get0_notBefore, (const X509* x), (x), nullptr)                                            \
  X(uint32_t, X509_get_extension_flags, (X509 * x), (x), 0)                                                          \
  X(X509_NAME*, X509_get_issuer_name, (const X509* x), (x), nullptr)                                                 \
  X(X509_NAME*, X509_get_subject_name, (const X509* x), (x), nullptr)                                                \
  X(int, X509_verify_cert, (X509_STORE_CTX * ctx), (ctx), -1)                                                        \
  X(X509*, d2i_X509, (X509 * *x, const unsigned char** in, long len), (x, in, len), nullptr)                         \
  X(int, i2d_X509, (const X509* x, unsigned char** out), (x, out), -1)

// The libssl table has the same shape as the libcrypto one. ssl() opens it only after libcrypto is
// fully bound. Without the library, SSL_get_error answers SSL_ERROR_SSL, so callers treat the
// missing library as a fatal library error rather than a want-read or want-write retry.
#define DORV_LIBSSL(X)                                                                              \
  X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0) \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method), nullptr)                           \
  X(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb), void()) \
  X(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg), 0)             \
  X(int, SSL_do_handshake, (SSL * s), (s), -1)                                                      \
  X(void, SSL_free, (SSL * s), (s), void())                                                         \
  X(int, SSL_get_error, (const SSL* s, int ret), (s, ret), SSL_ERROR_SSL)                           \
  X(STACK_OF(X509)*, SSL_get_peer_cert_chain, (const SSL* s), (s), nullptr)                         \
  X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)                                                 \
  X(void, SSL_set_bio, (SSL * s, BIO * rbio, BIO * wbio), (s, rbio, wbio), void())                  \
  X(void, SSL_set_connect_state, (SSL * s), (s), void())                                            \
  X(const SSL_METHOD*, TLS_client_method, (), (), nullptr)

// Two levels of macro make OPENSSL_SHLIB_VERSION expand to its value before # turns it into a
// string; with a single level the string would be the macro's own name.
#define DORV_STR2(x) #x
#define DORV_STR(x) DORV_STR2(x)

namespace dorv::base {
namespace {

// Declares one pointer field per table line, named like the function. Its type comes from the
// OpenSSL header's declaration, not from the table's parameter list. It stays nullptr until bind
// fills it.
#define DORV_MEMBER(ret, name, params, args, fail) decltype(&::name) name = nullptr;

// State common to both libraries. A non-null handle means the library is open and every function
// in its table was found. While error is empty nothing has failed.
struct library {
  // Null means unusable. The forwarders and the *LoadError functions test only this, never the
  // individual pointers.
  void* handle = nullptr;
  // Holds the first failure only: bind writes it only while it is still empty, so a later missing
  // name cannot replace the message.
  std::string error;
};
struct cryptoLib : library {
  // Expands the libcrypto table into one pointer field per function.
  DORV_LIBCRYPTO(DORV_MEMBER)
};
struct sslLib : library {
  // Expands the libssl table the same way.
  DORV_LIBSSL(DORV_MEMBER)
};

// Opens the library under the name of the major version the program was built for
// (libcrypto.so.3): another major version has another interface.
bool open(library& l, const char* label) {
  // The literal ".so." and the stringified version are joined at compile time; only the label is
  // prepended at run time.
  std::string name = std::string(label) + ".so." DORV_STR(OPENSSL_SHLIB_VERSION);
  // RTLD_NOW resolves every undefined symbol of the library at once, so an unusable install fails
  // here with a dlerror message rather than in the middle of a later call. RTLD_LOCAL keeps the
  // library's symbols out of the lookups of objects opened later, while dlsym on this handle still
  // finds them.
  l.handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!l.handle) {
    // dlerror can return null. The message then falls back to naming the file that was looked for.
    const char* why = ::dlerror();
    l.error = std::string(label) + " could not be loaded: " + (why ? why : name + " not found");
  }
  // Only a successful open lets the caller go on to bind the functions.
  return l.handle != nullptr;
}

// F is deduced from the member it is given, so this one template binds every table line whatever
// its signature.
template <class F>
void bind(library& l, F& fn, const char* label, const char* name) {
  // dlsym returns void*. POSIX requires that this value can be converted to a function pointer.
  fn = reinterpret_cast<F>(::dlsym(l.handle, name));
  // Binding goes on after a miss, so every name is still looked up. Only the first missing one is
  // named in the error.
  if (!fn && l.error.empty()) l.error = std::string(label) + " could not be loaded: it has no " + name;
}

// A library found without one of the functions is not used at all.
void keepComplete(library& l) {
  // An empty error here means the open succeeded and every dlsym found its name. A failed open
  // never reaches this point, because crypto() and ssl() return before binding.
  if (l.error.empty()) return;
  ::dlclose(l.handle);
  // Clearing the handle makes the forwarders and the load-error functions see the library as
  // absent. Any pointers already bound stay set but are never called, because each forwarder
  // checks the handle first.
  l.handle = nullptr;
}

// These are expanded inside the call_once lambdas, where l is the static library object. The label
// only feeds the error message.
#define DORV_BIND_CRYPTO(ret, name, params, args, fail) bind(l, l.name, "libcrypto", #name);
#define DORV_BIND_SSL(ret, name, params, args, fail) bind(l, l.name, "libssl", #name);

// Never destroyed: OpenSSL's own clean-up at exit may still call through.
const cryptoLib& crypto() {
  // The reference has static storage, so the lambda below can use l without capturing it.
  static cryptoLib& l = *new cryptoLib;
  static std::once_flag once;
  // The first caller, from any thread, opens and binds; concurrent callers wait until that is
  // done. If the lambda throws, for example on a failed allocation, the flag stays unset and the
  // next call tries again.
  std::call_once(once, [] {
    // A failed open leaves the handle null and the error set, and nothing is bound.
    if (!open(l, "libcrypto")) return;
    // One bind call per libcrypto table line.
    DORV_LIBCRYPTO(DORV_BIND_CRYPTO)
    keepComplete(l);
  });
  // Once call_once has returned, the object never changes again, so later readers take no lock.
  return l;
}

// Same pattern as crypto(), with a loaded libcrypto as a precondition.
const sslLib& ssl() {
  static sslLib& l = *new sslLib;
  static std::once_flag once;
  std::call_once(once, [] {
    // Everything the TLS code does besides the handshake goes through libcrypto.
    if (!crypto().handle) {
      // libssl is not opened at all. Its error becomes libcrypto's message, so TLSLoadError names
      // the real cause.
      l.error = crypto().error;
      return;
    }
    // Only reached once libcrypto is open and complete.
    if (!open(l, "libssl")) return;
    DORV_LIBSSL(DORV_BIND_SSL)
    keepComplete(l);
  });
  return l;
}

}  // namespace

// Calling this is what forces the load. The dlopen cost and any failure message therefore come at
// the point of the call, not at the first hash. An empty Error means libcrypto is usable.
Error CryptoLoadError() {
  return crypto().handle ? Error() : Error::New(crypto().error);
}

// Goes through ssl(), so it also loads libcrypto. A missing libcrypto shows up here with
// libcrypto's message.
Error TLSLoadError() {
  return ssl().handle ? Error() : Error::New(ssl().error);
}

}  // namespace dorv::base

// The library's own entry points, forwarded; without the library each one fails the
// way the function itself reports a failure.
extern "C" {

// Defines each listed OpenSSL function with C linkage under its own name, which is what the rest
// of the program's OpenSSL calls link against. In the body, l.name is the pointer field, not the
// global function, so the forwarder does not call itself. For a void function, fail is void(), and
// a conditional with two void operands is valid to return. For example, RAND_bytes(buf, 32)
// without libcrypto returns 0, as a failed draw does.
#define DORV_FORWARD_CRYPTO(ret, name, params, args, fail) \
  ret name params {                                        \
    const auto& l = dorv::base::crypto();                  \
    return l.handle ? l.name args : fail;                  \
  }
// Uses ssl(), so the first TLS call also loads libcrypto.
#define DORV_FORWARD_SSL(ret, name, params, args, fail) \
  ret name params {                                     \
    const auto& l = dorv::base::ssl();                  \
    return l.handle ? l.name args : fail;               \
  }

// Each table line becomes one forwarder definition.
DORV_LIBCRYPTO(DORV_FORWARD_CRYPTO)
DORV_LIBSSL(DORV_FORWARD_SSL)

}  // extern "C"
