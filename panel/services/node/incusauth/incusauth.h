// The certificate pair of a node's Incus proxy: a client certificate the
// panel presents and a server certificate the proxy presents, both
// self-signed ECDSA P-256, kept in the node's row with the private keys as
// stored secrets. Stateless and lock-free: two concurrent EnsureForNode calls
// for one node may both rotate, and the last write wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace incusauth {

struct CertPair {
  std::string ClientCertPEM;
  std::string ClientKeyPEM;  // SEC 1 "EC PRIVATE KEY"
  std::string ServerCertPEM;
  std::string ServerKeyPEM;
};

inline constexpr int64_t kValidity = 365 * 24 * 3600;
inline constexpr int64_t kRotateBefore = 14 * 24 * 3600;
inline constexpr int64_t kBackdate = 3600;

// Both certificates valid from an hour before now for 365 days.
base::Result<CertPair> Generate(const std::string& hostname, int64_t now = base::UnixNow());
struct PemPair {
  std::string cert, key;
};
base::Result<PemPair> GenerateSelfSigned(const std::string& common_name, bool server, const std::string& hostname = "",
                                         int64_t now = base::UnixNow());

base::Result<std::optional<CertPair>> LoadForNode(const std::string& hostname);
base::Status SaveForNode(const std::string& hostname, const CertPair& pair);

// Lower-case hex SHA-256 of the first certificate block's DER; empty when the
// text holds none.
std::string FingerprintFromPEM(std::string_view pem);

// Seconds left until the certificate's end (negative once ended).
base::Result<int64_t> CertRemainingLife(std::string_view pem, int64_t now);
bool NeedsRotation(const std::optional<CertPair>& pair, int64_t now = base::UnixNow());

struct Ensured {
  CertPair pair;
  bool rotated = false;
};
base::Result<Ensured> EnsureForNode(const std::string& hostname, int64_t now = base::UnixNow());

}  // namespace incusauth
