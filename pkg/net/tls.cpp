/*
 * Builds a TLS identity from PEM text: the first certificate becomes the leaf, any that follow
 * form its chain, and the key must match the leaf. The OpenSSL context is owned by an Impl behind
 * the identity, and pkg/net's internal code reaches it through ContextOf; the leaf's expiry is
 * kept as seconds since the epoch.
 */
#include "pkg/net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "pkg/crypto/crypto.h"
#include "pkg/net/internal.h"

namespace net {

struct TlsIdentity::Impl {
  explicit Impl(SSL_CTX* ctx) : context(ctx) {}
  boost::asio::ssl::context context;
};

TlsIdentity::~TlsIdentity() = default;

void* TlsIdentity::NativeContext() const { return impl_->context.native_handle(); }

namespace internal {
boost::asio::ssl::context& ContextOf(const TlsIdentity& id) {
  // The identity is handed out as const, but Asio's context calls need a mutable one.
  return const_cast<TlsIdentity::Impl*>(id.GetImpl())->context;
}
}  // namespace internal

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

base::Error SslError(std::string_view what) {
  return base::Errorf("{}: {}", what, crypto::OpenSSLError());
}

}  // namespace

base::Result<std::shared_ptr<const TlsIdentity>> TlsIdentity::FromPEM(std::string_view cert_chain_pem,
                                                                      std::string_view key_pem) {
  ERR_clear_error();
  // A memory BIO over the caller's bytes, freed before returning, so the views need only last this
  // call.
  std::unique_ptr<BIO, BioFree> cbio(BIO_new_mem_buf(cert_chain_pem.data(), int(cert_chain_pem.size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return base::Fail(SslError("parse certificate"));
  // Certificates after the leaf, in file order; each is freed with the vector, since adding it to
  // the context takes a reference of its own.
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  for (;;) {
    X509* c = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr);
    if (!c) break;
    chain.emplace_back(c);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  std::unique_ptr<BIO, BioFree> kbio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail(SslError("parse private key"));

  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (!raw) return base::Fail(SslError("new TLS context"));
  // From here every failure return frees the context through impl.
  auto impl = std::make_unique<Impl>(raw);  // owns raw from here on
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The same three TLS 1.3 suites as by default, AES-128-GCM first: every
  // client offers it, and its key schedule is smaller than AES-256's, which
  // each idle connection holds twice. A client offering only the others
  // still gets one of them.
  if (SSL_CTX_set_ciphersuites(raw, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
    return base::Fail(SslError("set TLS 1.3 cipher suites"));
  // The context takes its own reference to the leaf, so leaf stays readable for the expiry below.
  if (SSL_CTX_use_certificate(raw, leaf.get()) != 1) return base::Fail(SslError("use certificate"));
  for (auto& c : chain)
    if (SSL_CTX_add1_chain_cert(raw, c.get()) != 1) return base::Fail(SslError("add chain certificate"));
  if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1) return base::Fail(SslError("use private key"));
  if (SSL_CTX_check_private_key(raw) != 1) return base::Fail(SslError("key does not match certificate"));

  // Fields are set only after every step succeeded, so a failure leaves no half-made identity.
  auto id = std::shared_ptr<TlsIdentity>(new TlsIdentity());
  id->impl_ = std::move(impl);
  id->chain_pem_ = std::string(cert_chain_pem);
  const ASN1_TIME* na = X509_get0_notAfter(leaf.get());
  struct tm tm {};
  // not_after_ is set only when the time converts; timegm reads the fields as UTC.
  if (na && ASN1_TIME_to_tm(na, &tm) == 1) id->not_after_ = int64_t(timegm(&tm));
  return std::shared_ptr<const TlsIdentity>(std::move(id));
}

}  // namespace net
