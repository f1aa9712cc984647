// The backup server's configuration ("/etc/tavrinx/backupd.ini") and the
// shared secrets of the servers allowed to call it. Only the listen address,
// the TLS files, the storage path and the collection's grace period shape the
// running server; the other keys are read and kept.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/error.h"
#include "services/backupd/auth.h"

namespace backupd {

inline constexpr char kDefaultConfigPath[] = "/etc/tavrinx/backupd.ini";
inline constexpr char kDefaultSecretsPath[] = "/etc/tavrinx/backupd-secrets.ini";

struct ServerConfig {
  std::string listen = ":8443";
  std::string tls_cert;
  std::string tls_key;
  bool TLS() const { return !tls_cert.empty() && !tls_key.empty(); }
};

struct StorageConfig {
  std::string path = "/var/lib/tavrinx/backup-storage";
  std::string max_size = "10TB";
};

struct RetentionConfig {
  int64_t daily_days = 7;
  int64_t weekly_days = 30;
  std::string merge_schedule = "0 2 * * *";
};

struct GCConfig {
  std::string schedule = "0 3 * * *";
  std::string grace_period = "24h";
  int64_t grace_seconds = 86400;  // grace_period, parsed
};

struct ReplicationConfig {
  bool enabled = false;
  std::string endpoint;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string replicate_after = "24h";
};

struct Config {
  ServerConfig server;
  StorageConfig storage;
  RetentionConfig retention;
  GCConfig gc;
  ReplicationConfig s3_replication;
};

// Defaults when the file is missing; an error when it cannot be read, is not
// INI, or names a grace period that is not a duration.
base::Result<Config> LoadConfig(const std::string& path);

// Registers the ids of the secrets file's section "servers", then those of
// the environment's BACKUPD_SERVER_* variables (which win). Reports nothing:
// a missing or broken secrets file is passed over.
void LoadServerSecrets(Authenticator& auth, const std::string& secrets_path = kDefaultSecretsPath,
                       char** env = nullptr);

// A duration such as "24h", "90m", "1h30m" or "1.5s"; whole seconds.
base::Result<int64_t> ParseDuration(std::string_view text);

}  // namespace backupd
