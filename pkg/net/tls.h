// TLS identities and the per-handshake certificate callback shared by the
// HTTPS servers (the gateway, the backup storage server, the node agent's
// proxies) and the certificate manager that feeds them.
//
// A TlsIdentity is an immutable certificate chain and private key with the
// server-side TLS context built once from them, so a manager that caches
// identities pays the PEM parsing only when a certificate changes. Identities
// are shared between threads through shared_ptr<const TlsIdentity>; every
// method is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace net {

class TlsIdentity {
 public:
  // cert_chain_pem: the leaf certificate first, then its intermediates.
  // key_pem: the leaf's private key (PKCS#8, RSA or EC PEM). Fails when either
  // does not parse or the key does not belong to the leaf.
  static base::Result<std::shared_ptr<const TlsIdentity>> FromPEM(std::string_view cert_chain_pem,
                                                                  std::string_view key_pem);

  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const std::string& CertChainPEM() const { return chain_pem_; }
  // The leaf's notAfter in Unix seconds.
  int64_t NotAfter() const { return not_after_; }

  // The OpenSSL SSL_CTX* built for this identity (TLS 1.2 at least). For
  // pkg/net itself; kept opaque so OpenSSL stays out of callers' headers.
  void* NativeContext() const;

  struct Impl;
  const Impl* GetImpl() const { return impl_.get(); }

 private:
  TlsIdentity() = default;
  std::unique_ptr<Impl> impl_;
  std::string chain_pem_;
  int64_t not_after_ = 0;
};

// Chooses the certificate of one TLS handshake from the server name the
// client asked for (SNI; empty when the client sent none). Servers call it off
// their I/O threads, so it may block (an ACME issuance waits tens of seconds)
// without holding up other connections. An error fails that handshake only.
using CertificateCallback =
    std::function<base::Result<std::shared_ptr<const TlsIdentity>>(const std::string& server_name)>;

// How a client checks the server and presents itself.
struct TlsClientConfig {
  // Extra trusted roots (PEM); with use_system_roots also the system's store.
  std::string ca_pem{};
  bool use_system_roots = true;
  // Name sent as SNI and checked against the certificate; empty: the URL's host.
  std::string server_name{};
  // Present this certificate when the server asks (mutual TLS).
  std::shared_ptr<const TlsIdentity> client_identity{};
  // Accept any certificate. Only for peers pinned by other means.
  bool insecure_skip_verify = false;
};

}  // namespace net
