// `vm incusd`: a mutual-TLS front on the node's container-manager REST API,
// which itself listens only on a local unix socket. Clients must present a
// certificate issued by the configured CA (and, when a fingerprint is
// pinned, that very certificate). "/healthz" and "/v1/identity" are answered
// here; every other request, protocol upgrades included, is forwarded
// unchanged to the socket.
//
// The certificate and CA files are re-read on SIGHUP and when the watcher
// sees either file's modification time change; a failed reload keeps the
// pair in use. SIGINT and SIGTERM shut the server down gracefully.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/net/proxy.h"
#include "pkg/net/server.h"
#include "pkg/net/tls.h"

namespace vm {

inline constexpr const char* kIncusdConfigPath = "/etc/tavrinx/incusd.toml";

struct IncusdConfig {
  std::string ListenAddr{};
  std::string TLSCert{};
  std::string TLSKey{};
  std::string ClientCAPath{};
  std::string AllowedClientFingerprint{};
  std::string UpstreamSocket{};
  std::string UpstreamScheme{};
  std::string BuildSHA{};

  // Fills every empty field with its default.
  void ApplyDefaults();
};

// key = value lines; a missing file gives the defaults. Empty path: the
// default path.
base::Result<IncusdConfig> LoadIncusdConfig(const std::string& path);

// The file's modification time in nanoseconds, 0 when it cannot be examined.
int64_t MustMtime(const std::string& path);

// 64 lower-case hexadecimal characters.
std::string CryptoSHA256Hex(std::string_view data);

class Incusd {
 public:
  static base::Result<std::unique_ptr<Incusd>> New(IncusdConfig cfg);
  ~Incusd();

  // Serves until a stop is requested, SIGINT or SIGTERM (graceful, at most
  // 10 s), or the listener fails. Takes SIGHUP, SIGINT and SIGTERM for as
  // long as it runs. watch: how often the certificate files are looked at.
  base::Status Run(std::stop_token stop, std::chrono::milliseconds watch = std::chrono::seconds(60));

  // Loads the certificate, key and CA files again; on success new handshakes
  // use them, on failure the old ones stay.
  base::Status Reload();

  // The bound port once Run listens (for tests that listen on port 0).
  int Port() const;

 private:
  Incusd() = default;
  base::Result<std::shared_ptr<const net::TlsIdentity>> BuildIdentity(bool reload) const;
  void Handle(net::Request& r, net::ResponseWriter& w);

  IncusdConfig cfg_;
  std::string pin_;  // lower case; empty: no pin
  std::unique_ptr<net::ReverseProxy> proxy_;
  std::unique_ptr<net::Server> server_;

  mutable std::mutex id_mu_;  // guards identity_
  std::shared_ptr<const net::TlsIdentity> identity_;
  std::mutex watch_mu_;  // guards the remembered times
  int64_t cert_mtime_ = 0, ca_mtime_ = 0;
};

// The subcommand.
void IncusdEntry();

}  // namespace vm
