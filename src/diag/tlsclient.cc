/*
 * Runs a TLS client handshake over an already open Conn by moving bytes between OpenSSL memory
 * BIOs and the connection, then returns the server's certificate chain as DER strings.
 * clientContext lazily builds the one context that every handshake shares. The handshake loop
 * calls SSL_do_handshake, writes whatever OpenSSL queued to the Conn after every step, and feeds
 * bytes read from the Conn into the read BIO when OpenSSL asks for more. sslReason turns the
 * OpenSSL error queue into text and empties it.
 */
#include "diag/tlsclient.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "base/crypto.h"
#include "base/strfmt.h"

namespace dorv::diag {

using base::Error;
using base::Errorf;

namespace {

// One context for every handshake: it holds no roots and verifies nothing.
SSL_CTX* clientContext() {
  // Built once on first use; if SSL_CTX_new fails, the null is kept as well, and every call then
  // fails at the ctx check.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      // With the session cache off, no session is kept to be resumed, so each handshake is a full
      // one.
      SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    }
    return c;
  }();
  return ctx;
}

std::string sslReason() {
  unsigned long code = ERR_peek_last_error();
  // Clearing the queue keeps this failure's entries from being read as the reason for a later
  // handshake.
  ERR_clear_error();
  if (code == 0) return "handshake failed";
  const char* r = ERR_reason_error_string(code);
  if (r) return r;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Sends whatever the TLS engine has queued for the peer.
Error flush(BIO* wb, Conn& c) {
  char buf[16384];
  // Drains the write BIO in 16 KiB pieces; a write error on the Conn stops the loop and is
  // returned as is.
  while (BIO_ctrl_pending(wb) > 0) {
    int n = BIO_read(wb, buf, sizeof buf);
    if (n <= 0) break;
    if (Error e = c.WriteAll(std::string_view(buf, static_cast<size_t>(n)))) return e;
  }
  return Error();
}

}  // namespace

base::Result<std::vector<std::string>> ClientHandshake(Conn& c, std::string_view serverName) {
  if (Error e = base::TLSLoadError()) return Errorf("tls handshake: %w", e);
  SSL_CTX* ctx = clientContext();
  if (!ctx) return Errorf("tls handshake: %s", sslReason());
  // The unique_ptr frees the SSL on every return path; once SSL_set_bio has run, the SSL frees
  // both BIOs with it.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), &SSL_free);
  if (!ssl) return Errorf("tls handshake: %s", sslReason());
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  if (!rb || !wb) {
    BIO_free(rb);
    BIO_free(wb);
    return Errorf("tls handshake: %s", sslReason());
  }
  SSL_set_bio(ssl.get(), rb, wb);  // the SSL owns both from here
  SSL_set_connect_state(ssl.get());
  std::string name(serverName);
  if (!name.empty() && !IsIPLiteral(name)) SSL_set_tlsext_host_name(ssl.get(), name.c_str());

  char buf[16384];
  for (;;) {
    // Empties the queue so that the reason read after this call belongs to this call only.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    int why = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    // The reason is taken straight away, before flush runs and before the next read.
    std::string reason = why == SSL_ERROR_SSL ? sslReason() : "";
    // Queued bytes go out in every case: the last flight, or the alert that tells
    // the server why we stop.
    Error werr = flush(wb, c);
    if (r == 1) {
      if (werr) return werr;
      break;
    }
    if (why == SSL_ERROR_WANT_READ) {
      if (werr) return werr;
      // ReadSome is bounded by the Conn's deadline; a clean close by the server gets its own
      // message.
      auto n = c.ReadSome(buf, sizeof buf);
      if (!n.ok()) {
        if (base::Is(n.error(), ErrEOF()))
          return Errorf("tls handshake: the server closed the connection: %w", n.error());
        return n.error();
      }
      BIO_write(rb, buf, static_cast<int>(*n));
      continue;
    }
    // The write BIO was already drained above, so trying the handshake again is all that is left
    // to do.
    if (why == SSL_ERROR_WANT_WRITE) continue;
    if (reason.empty()) reason = "handshake failed";
    return Errorf("tls handshake: %s", reason);
  }

  std::vector<std::string> chain;
  // On the client side this chain starts with the server's own certificate.
  STACK_OF(X509)* sk = SSL_get_peer_cert_chain(ssl.get());
  for (int i = 0; sk && i < sk_X509_num(sk); ++i) {
    X509* x = sk_X509_value(sk, i);
    unsigned char* der = nullptr;
    // With der set to null, i2d_X509 allocates the buffer; a certificate that cannot be encoded is
    // left out of the result.
    int len = i2d_X509(x, &der);
    if (len <= 0) continue;
    chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  return chain;
}

}  // namespace dorv::diag
