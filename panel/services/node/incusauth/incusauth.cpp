/*
 * Makes, checks, stores and loads the two self-signed certificates a node's Incus proxy uses.
 * EnsureForNode ties the steps together: LoadForNode reads the four columns and unseals the keys
 * through OpenKey, NeedsRotation judges the stored pair, Generate makes a fresh pair through
 * GenerateSelfSigned, and SaveForNode seals the keys and writes the pair along with SHA-256
 * fingerprints. FirstPemBlock decodes the first PEM block, both for the fingerprint and as the PEM
 * check in CertRemainingLife.
 */
#include "panel/services/node/incusauth/incusauth.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "panel/db/db.h"
#include "panel/db/record.h"
#include "panel/services/secrets.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "pkg/crypto/x509.h"

namespace incusauth {
namespace {

// The first PEM block's bytes, whatever its type.
std::optional<std::string> FirstPemBlock(std::string_view pem) {
  // Reads the text in place; the unique_ptr frees the BIO on every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  if (!bio) return std::nullopt;
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // OpenSSL allocates name, header and data; data holds the block's decoded body, which is DER for
  // a certificate.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  // Copied out before the OpenSSL buffers are freed.
  std::string out(reinterpret_cast<char*>(data), size_t(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

// A key column: a stored secret is opened, anything else is the PEM text as
// rows written before keys were sealed hold it.
base::Result<std::string> OpenKey(const std::string& stored) {
  if (!stored.starts_with(services::kSecretPrefix)) return stored;
  std::string plain = services::Decrypt(stored);
  // An empty result from Decrypt counts as a failure to open the key.
  if (plain.empty()) return base::Fail("load certs: stored private key cannot be decrypted");
  return plain;
}

}  // namespace

base::Result<PemPair> GenerateSelfSigned(const std::string& common_name, bool server, const std::string& hostname,
                                         int64_t now) {
  // Each certificate gets its own newly generated key.
  auto key = crypto::PrivateKey::Generate({.type = crypto::KeyType::kEcdsaP256});
  if (!key) return base::Wrap(key, "gen key");
  crypto::SelfSignedSpec spec;
  spec.common_name = common_name;
  // For example, now = 1,000,000 gives not_before = 996,400 and not_after = 32,536,000, so a peer
  // whose clock runs up to an hour behind still sees the certificate as valid.
  spec.not_before = now - kBackdate;
  spec.not_after = now + kValidity;
  spec.key_usage = "critical,digitalSignature";
  spec.ext_key_usage = server ? "serverAuth" : "clientAuth";
  if (server) {
    // Only server certificates carry names: the hostname (or the common name when the hostname is
    // empty), localhost, and both loopback addresses.
    spec.dns_names = {hostname.empty() ? common_name : hostname, "localhost"};
    spec.ip_addresses = {"127.0.0.1", "::1"};
  }
  auto cert = crypto::SelfSignedCertificate(*key, spec);
  if (!cert) return base::Wrap(cert, "create cert");
  auto key_pem = key->ToPem();
  if (!key_pem) return base::Wrap(key_pem, "marshal key");
  return PemPair{*cert, *key_pem};
}

base::Result<CertPair> Generate(const std::string& hostname, int64_t now) {
  auto client = GenerateSelfSigned("tavrinx-panel-" + hostname, false, hostname, now);
  if (!client) return base::Wrap(client, "client cert");
  auto server = GenerateSelfSigned(hostname, true, hostname, now);
  if (!server) return base::Wrap(server, "server cert");
  return CertPair{client->cert, client->key, server->cert, server->key};
}

std::string FingerprintFromPEM(std::string_view pem) {
  auto der = FirstPemBlock(pem);
  // Yields an empty string when the text holds no PEM block.
  if (!der) return "";
  return base::HexEncode(crypto::Sha256(*der));
}

base::Result<int64_t> CertRemainingLife(std::string_view pem, int64_t now) {
  // Non-PEM input fails with this message before the parser is tried.
  if (!FirstPemBlock(pem)) return base::Fail("not a PEM cert");
  auto info = crypto::ParseCertificatePem(pem);
  if (!info) return base::Wrap(info, "parse cert");
  return info->not_after - now;
}

// Rotates when the pair is absent, when any of the four texts is empty, when either certificate
// cannot be read, or when less than kRotateBefore remains; for example, 10 days (864,000 s) is
// under 1,209,600 s. Keys are only checked for being non-empty.
bool NeedsRotation(const std::optional<CertPair>& pair, int64_t now) {
  if (!pair) return true;
  if (pair->ClientCertPEM.empty() || pair->ClientKeyPEM.empty() || pair->ServerCertPEM.empty() ||
      pair->ServerKeyPEM.empty())
    return true;
  for (const std::string* pem : {&pair->ClientCertPEM, &pair->ServerCertPEM}) {
    auto left = CertRemainingLife(*pem, now);
    if (!left || *left < kRotateBefore) return true;
  }
  return false;
}

base::Result<std::optional<CertPair>> LoadForNode(const std::string& hostname) {
  auto rows = db::Query(
      "SELECT incus_client_cert, incus_client_key, incus_server_cert, incus_server_key FROM nodes WHERE hostname = ?",
      hostname);
  if (!rows) return base::Wrap(rows, "load certs");
  // Both a missing row and any NULL column yield an empty optional, which NeedsRotation treats as
  // needing rotation.
  if (rows->rows.empty()) return std::optional<CertPair>();
  const auto& row = rows->rows.front();
  for (const auto& v : row)
    if (v.IsNull()) return std::optional<CertPair>();
  auto text = [&](size_t i) {
    std::string out;
    (void)db::ConvertCell(row[i], out);
    return out;
  };
  auto client_key = OpenKey(text(1));
  if (!client_key) return base::Fail(client_key.error());
  auto server_key = OpenKey(text(3));
  if (!server_key) return base::Fail(server_key.error());
  return std::optional<CertPair>(CertPair{text(0), *client_key, text(2), *server_key});
}

base::Status SaveForNode(const std::string& hostname, const CertPair& pair) {
  std::string client_fp = FingerprintFromPEM(pair.ClientCertPEM);
  std::string server_fp = FingerprintFromPEM(pair.ServerCertPEM);
  auto client_key = services::Encrypt(pair.ClientKeyPEM);
  if (!client_key) return base::Wrap(client_key, "save certs");
  auto server_key = services::Encrypt(pair.ServerKeyPEM);
  if (!server_key) return base::Wrap(server_key, "save certs");
  auto res = db::Exec(
      "UPDATE nodes SET incus_client_cert = ?, incus_client_key = ?, incus_server_cert = ?, incus_server_key = ?, "
      "incus_client_fingerprint = ?, incus_server_fingerprint = ? WHERE hostname = ?",
      pair.ClientCertPEM, *client_key, pair.ServerCertPEM, *server_key, client_fp, server_fp, hostname);
  if (!res) return base::Wrap(res, "save certs");
  if (res->rows_affected == 0) return base::Fail("no node found with hostname {}", db::Quote(hostname));
  return base::Ok();
}

base::Result<Ensured> EnsureForNode(const std::string& hostname, int64_t now) {
  auto stored = LoadForNode(hostname);
  if (!stored) return base::Fail(stored.error());
  // A usable stored pair is returned as it is, with rotated set to false.
  if (!NeedsRotation(*stored, now)) return Ensured{**stored, false};
  auto fresh = Generate(hostname, now);
  if (!fresh) return base::Wrap(fresh, "generate");
  // Rotated is reported only after the fresh pair has been saved; if the node row does not exist,
  // SaveForNode refuses.
  if (auto s = SaveForNode(hostname, *fresh); !s) return base::Fail(s.error());
  return Ensured{*fresh, true};
}

}  // namespace incusauth
