/*
 * Caches one Config record built from the shared INI document, with the file path and the record
 * guarded by a single mutex. Get returns the cached record or falls through to Load, which builds
 * it while holding the lock; Reload drops the record and reloads the document so the next Get
 * rebuilds. A failed load, or an empty encryption key in an existing file, ends the process
 * through Err.
 */
#include "panel/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace config {
namespace {

// current is null until the first build and again after each Reload; mu guards both it and path.
struct State {
  std::mutex mu;
  std::string path = kDefaultPath;
  ConfigPtr current;
};

State& S() {
  static State* s = new State();  // never destroyed: Get may run during exit
  return *s;
}

// Only the text "1" as Value returns it switches a flag on; "true", "yes", "01" and the empty
// value are all off.
bool On(const Document& doc, const char* key) { return doc.Value(key) == "1"; }

// Runs with S().mu held by Load, so it must not call Path, Get or Load, which would lock the same
// non-recursive mutex again.
ConfigPtr Build(const std::string& path) {
  Document& doc = Shared();
  if (auto st = doc.LoadFile(path); !st) Err(st.error());
  auto c = std::make_shared<Config>();
  c->DBDriver = doc.Value("db_driver");
  c->DBPath = doc.Value("db_path");
  c->Domain = doc.Value("domain");
  c->SessionIPLock = On(doc, "session_ip_lock");
  c->SessionIPLockForce = On(doc, "session_ip_lock_force");
  c->AllowCloudflare = On(doc, "allow_cloudflare");
  c->TrustedProxy = doc.Value("trusted_proxy");
  c->EncryptionKey = doc.Value("encryption_key");
  c->SMTPHost = doc.Value("smtp_host");
  c->SMTPPort = ParseInt(doc.Value("smtp_port"), 587);
  // ParseInt already gives 587 for an empty or unparsable port; this also turns an explicit 0 into
  // 587, while a negative port is kept.
  if (c->SMTPPort == 0) c->SMTPPort = 587;
  c->SMTPUser = doc.Value("smtp_user");
  c->SMTPPass = doc.Value("smtp_pass");
  c->SMTPFrom = doc.Value("smtp_from");
  // TLS stays on unless the value is exactly "0", so a missing key, "false" or "no" all leave it
  // on.
  c->SMTPTLS = doc.Value("smtp_tls") != "0";
  c->UpdateURL = doc.Value("update_url");
  c->UpdateChannel = doc.Value("update_channel");
  c->VMDetailV2Enabled = On(doc, "vm_detail_v2_enabled");
  c->VMListsV2Enabled = On(doc, "vms_lists_v2_enabled");
  c->NodeDetailV2Enabled = On(doc, "node_detail_v2_enabled");
  c->ACMEEmail = doc.Value("acme_email");
  c->StatsDataDir = doc.Value("stats_data_dir");
  c->StatsRetentionDays = ParseInt(doc.Value("stats_retention_days"), 365);
  c->StatsMmapCacheSize = ParseInt(doc.Value("stats_mmap_cache_size"), 128);
  // A missing file is allowed to give an all-default record; only an existing file without a key
  // ends the process.
  if (c->EncryptionKey.empty() && base::FileExists(path))
    Err(base::Errorf("config: encryption_key is empty — set it in {}", path));
  return c;
}

}  // namespace

std::string Path() {
  std::lock_guard lock(S().mu);
  return S().path;
}

void SetPath(std::string path) {
  std::lock_guard lock(S().mu);
  S().path = std::move(path);
}

ConfigPtr Load() {
  State& s = S();
  // Held through the build so that exactly one build runs and nobody sees a
  // half-built record.
  std::lock_guard lock(s.mu);
  if (!s.current) s.current = Build(s.path);
  return s.current;
}

// The fast path only copies the cached pointer; Load checks again under its own lock, so two
// callers racing past here still build once.
ConfigPtr Get() {
  {
    std::lock_guard lock(S().mu);
    if (S().current) return S().current;
  }
  return Load();
}

base::Status Reload() {
  State& s = S();
  std::lock_guard lock(s.mu);
  // Dropped before the load, so even when the load fails the next Get rebuilds, reads the file
  // again and ends the process on the same error.
  s.current.reset();
  return Shared().LoadFile(s.path);
}

// Path locks only briefly; the write itself does not hold S().mu.
base::Status Save(const base::Clock& clock) { return Shared().WriteFile(Path(), clock); }

void Err(const base::Status& status, std::source_location where) {
  if (!status) Err(status.error(), where);
}

void Err(const base::Error& error, std::source_location where) {
  if (where.line() == 0)
    fmt::print("\nError: {}\n", error.message());
  else
    fmt::print("\nError: {} ({}#{})\n", error.message(), where.file_name(), where.line());
  // _Exit does not flush stdio buffers, so the message would otherwise be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // Like a plain process exit: no destructors or exit handlers run while other
  // threads may still be using what they would tear down.
  std::_Exit(1);
}

// The empty text and anything base::ParseInt rejects give def: "1x", " 1" and "0x10" all fall
// back, while "+3" gives 3.
int64_t ParseInt(std::string_view text, int64_t def) {
  if (text.empty()) return def;
  return base::ParseInt(text).value_or(def);
}

// Scans the file's raw lines without the INI document, so no environment reference is expanded; a
// missing or unreadable file gives "stable".
std::string ReadUpdateChannel(const std::string& path) {
  constexpr std::string_view kEy = "update_channel";
  auto text = base::ReadFile(path);
  if (!text) return "stable";
  for (const auto& raw : base::Split(*text, "\n")) {
    std::string_view line = base::TrimView(raw);
    auto eq = line.find('=');
    // A line must begin with the key and hold an "="; the value is everything after the first "=",
    // trimmed, so "update_channel = a=b" reads "a=b" and is skipped.
    if (!line.starts_with(kEy) || eq == std::string_view::npos) continue;
    std::string value = base::Trim(line.substr(eq + 1));
    if (value == "stable" || value == "beta" || value == "alpha") return value;
  }
  return "stable";
}

}  // namespace config
