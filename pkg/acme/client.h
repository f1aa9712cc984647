// An ACME (RFC 8555) client: account registration and certificate orders
// proven by HTTP-01 challenges written to a web root directory, over libcurl
// with JWS ES256 requests signed by the account's P-256 key.
//
// A Client is not safe for use from several threads at once: its callers
// serialise issuance (one order at a time per account is also what the
// certificate authority expects). It blocks for every exchange.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/crypto/x509.h"

namespace acme {

struct Options {
  std::string directory_url;
  std::string ca_bundle;  // PEM file trusted for the authority; empty: the system's store
  std::string webroot = "/tmp/acme";
  int key_bits = 4096;  // RSA key of each new certificate
  // How long the authority may take to issue once an order is finalised.
  std::chrono::milliseconds certificate_timeout{30000};
  // How long the authority may take to validate a challenge.
  std::chrono::milliseconds validation_timeout{60000};
  // Poll spacing when the authority sends no Retry-After.
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds http_timeout{30000};
  int bad_nonce_retries = 5;
};

// The account as the authority returned it: its RFC 8555 account object
// (JSON text) and its URL, which signs every later request as "kid".
struct Account {
  std::string body;
  std::string uri;
};

struct Certificate {
  std::string chain_pem;   // leaf followed by its issuer chain
  std::string key_pem;     // the certificate's new RSA key, PKCS #1
  std::string issuer_pem;  // the chain after the leaf
};

class Client {
 public:
  // Fetches the directory; fails when it cannot, or when the web root does
  // not exist.
  static base::Result<std::unique_ptr<Client>> Make(Options opts, crypto::PrivateKey account_key, Account account = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates the account (or finds the key's existing one) with the terms of
  // service agreed; contacts are e-mail addresses.
  base::Result<Account> Register(const std::vector<std::string>& emails);
  const Account& GetAccount() const;

  // One order for the names: HTTP-01 for every pending authorization, a
  // fresh key and request, the issued chain.
  base::Result<Certificate> Obtain(const std::vector<std::string>& names);

  // RFC 7638 thumbprint of the account key, base64url.
  std::string Thumbprint() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Seconds to wait from a Retry-After value (delta seconds or an HTTP date
// against now_unix); nothing when absent or unreadable.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, int64_t now_unix);

// An HTTP-01 token as RFC 8555 allows it (base64url characters only), so it
// is safe as a file name.
bool ValidToken(std::string_view token);

}  // namespace acme
