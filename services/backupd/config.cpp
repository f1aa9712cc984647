/*
 * Builds the server's configuration from an INI file laid over built-in defaults, and registers
 * server secrets from a secrets file and the environment. LoadConfig copies non-empty values into
 * the matching Config fields, then parses the grace period with ParseDuration and refuses to load
 * when it does not read. LoadServerSecrets calls Authenticator::RegisterServer first for each
 * entry of the file's "servers" section and then for each BACKUPD_SERVER_* environment variable,
 * so environment entries are registered last.
 */
#include "services/backupd/config.h"

#include <cmath>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "services/backupd/ini.h"

// Used as the environment whenever LoadServerSecrets is not given one.
extern char** environ;

namespace backupd {
namespace {

// An empty or absent value leaves the default in place, so "listen =" keeps the default listen
// address.
void Override(const IniFile& ini, std::string_view section, std::string_view key, std::string& field) {
  std::string v = ini.Get(section, key);
  if (!v.empty()) field = std::move(v);
}

void OverrideInt(const IniFile& ini, std::string_view section, std::string_view key, int64_t& field) {
  std::string v = ini.Get(section, key);
  // A value that is not a number sets the field to 0 rather than failing, so "seven" becomes 0.
  if (!v.empty()) field = base::ParseInt(v).value_or(0);
}

}  // namespace

// Reads number-and-unit pairs, adds each number times its unit's length in seconds, and floors the
// total. For "1h30m": "1" with "h" adds 3600, then "30" with "m" adds 1800, giving 5400.
base::Result<int64_t> ParseDuration(std::string_view text) {
  auto bad = [&] { return base::Fail("invalid duration \"{}\"", text); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) negative = s[0] == '-', s.remove_prefix(1);
  // A bare "0" is the only form accepted without a unit. "24" fails because its unit is empty.
  if (s == "0") return 0;
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return bad();
    std::string number(s.substr(0, i));
    // Rejects a lone dot and any number with two dots, such as "1..5".
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) return bad();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1e-9L;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e-6L;
    else if (unit == "ms") scale = 1e-3L;
    else if (unit == "s") scale = 1;
    else if (unit == "m") scale = 60;
    else if (unit == "h") scale = 3600;
    else return bad();
    total += std::strtold(number.c_str(), nullptr) * scale;
  }
  // Totals past about 9.2e9 seconds are refused before the conversion to int64_t.
  if (total > 9.2e9L) return bad();
  // Flooring drops fractions, so "2500ms" is 2.5 seconds and gives 2. The sign is applied after
  // flooring, so "-1.5s" gives -1.
  int64_t secs = int64_t(std::floor(total));
  return negative ? -secs : secs;
}

base::Result<Config> LoadConfig(const std::string& path) {
  Config c;
  auto loaded = IniFile::Load(path);
  if (!loaded) return std::unexpected(loaded.error());
  // A missing file gives a null file and the defaults. A read or parse error is returned as is.
  if (!*loaded) return c;
  const IniFile& ini = **loaded;
  Override(ini, "server", "listen", c.server.listen);
  Override(ini, "server", "tls_cert", c.server.tls_cert);
  Override(ini, "server", "tls_key", c.server.tls_key);
  Override(ini, "storage", "path", c.storage.path);
  Override(ini, "storage", "max_size", c.storage.max_size);
  OverrideInt(ini, "retention", "daily_days", c.retention.daily_days);
  OverrideInt(ini, "retention", "weekly_days", c.retention.weekly_days);
  Override(ini, "retention", "merge_schedule", c.retention.merge_schedule);
  Override(ini, "gc", "schedule", c.gc.schedule);
  Override(ini, "gc", "grace_period", c.gc.grace_period);
  // The collection keeps blocks younger than this, so a value that does not
  // read must stop the start rather than silently collect everything.
  auto grace = ParseDuration(c.gc.grace_period);
  // A negative duration is refused along with one that does not parse.
  if (!grace || *grace < 0) return base::Fail("gc grace_period: invalid duration \"{}\"", c.gc.grace_period);
  c.gc.grace_seconds = *grace;
  // The replication keys are read directly rather than through Override, so without the section
  // every string is empty, including replicate_after. Enabled is false when the value is not a
  // recognised boolean.
  c.s3_replication.enabled = ParseIniBool(ini.Get("s3_replication", "enabled")).value_or(false);
  c.s3_replication.endpoint = ini.Get("s3_replication", "endpoint");
  c.s3_replication.bucket = ini.Get("s3_replication", "bucket");
  c.s3_replication.access_key = ini.Get("s3_replication", "access_key");
  c.s3_replication.secret_key = ini.Get("s3_replication", "secret_key");
  c.s3_replication.replicate_after = ini.Get("s3_replication", "replicate_after");
  return c;
}

void LoadServerSecrets(Authenticator& auth, const std::string& secrets_path, char** env) {
  auto loaded = IniFile::Load(secrets_path);
  // A missing or unreadable secrets file, or one without a "servers" section, is passed over
  // without an error.
  if (loaded && *loaded)
    if (const IniFile::Section* servers = (*loaded)->Find("servers"))
      for (const auto& [id, secret] : *servers) {
        auth.RegisterServer(id, secret);
        base::Logf("Registered server: {}", id);
      }
  constexpr std::string_view kPrefix = "BACKUPD_SERVER_";
  // Walks the null-terminated environment array, using the process's own environment when env is
  // null.
  for (char** e = env ? env : environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (!entry.starts_with(kPrefix)) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The id is the text between the prefix and the first '=', and the secret is everything after
    // that '='. So "BACKUPD_SERVER_NODE_1=from=env" registers "node.1" with the secret "from=env".
    std::string id(entry.substr(kPrefix.size(), eq - kPrefix.size()));
    for (char& ch : id) {
      if (ch == '_') ch = '.';
      else if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    }
    auth.RegisterServer(id, std::string(entry.substr(eq + 1)));
    base::Logf("Registered server from env: {}", id);
  }
}

}  // namespace backupd
