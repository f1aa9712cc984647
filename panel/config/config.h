// The panel's installation settings, read from one INI file into an immutable
// Config record. Get() hands out the current record; Reload() makes the next
// Get() build a new one, while records already handed out stay as they were.
// Load, Get and Reload are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "panel/config/ini.h"
#include "pkg/base/error.h"

namespace config {

inline constexpr const char* kDefaultPath = "/etc/tavrinx/config.ini";

struct Config {
  std::string DBDriver;
  std::string DBPath;
  std::string Domain;
  bool SessionIPLock = false;
  bool SessionIPLockForce = false;
  bool AllowCloudflare = false;
  std::string TrustedProxy;
  std::string EncryptionKey;
  std::string SMTPHost;
  int64_t SMTPPort = 587;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string SMTPFrom;
  bool SMTPTLS = true;
  std::string UpdateURL;
  std::string UpdateChannel;
  bool VMDetailV2Enabled = false;
  bool VMListsV2Enabled = false;
  bool NodeDetailV2Enabled = false;
  std::string ACMEEmail;
  std::string StatsDataDir;
  int64_t StatsRetentionDays = 365;
  int64_t StatsMmapCacheSize = 128;
};

using ConfigPtr = std::shared_ptr<const Config>;

// The configuration file's location; tests point it at a temporary file.
std::string Path();
void SetPath(std::string path);

// The current record, built (file loaded into Shared(), keys converted) when
// there is none. An unreadable or malformed file, or an empty encryption_key
// in an existing file, ends the process through Err.
ConfigPtr Load();
ConfigPtr Get();
// Forgets the current record and loads the file into Shared() again; the
// load's error is returned (a missing file is none).
base::Status Reload();

// Writes Shared() back to the configuration file (0600, atomically).
base::Status Save(const base::Clock& clock = base::SystemClock());

// Prints "\nError: <message> (<file>#<line>)\n" on standard output and ends
// the process with status 1; does nothing for success.
void Err(const base::Status& status, std::source_location where = std::source_location::current());
[[noreturn]] void Err(const base::Error& error, std::source_location where = std::source_location::current());

// Signed decimal; the default for the empty text and for anything that does
// not parse. 0 and negative values are returned as they are.
int64_t ParseInt(std::string_view text, int64_t def);

// update_channel as the file's own lines give it: the first line starting with
// the key whose value is "stable", "beta" or "alpha"; "stable" otherwise.
std::string ReadUpdateChannel(const std::string& path = Path());

}  // namespace config
