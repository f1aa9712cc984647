/*
 * Brings the panel's SQLite database up to date at start-up. Run loads config.ini into a document
 * of its own, opens the database named by db_path and hands both to RunOn. When no users table
 * exists, FirstStart installs the schema, records version 1, saves a new encryption key and only
 * then creates the admin account, whose password is printed once. Every start then applies the
 * DOMAIN environment variable, refuses an unset or sample domain, prints the panel URL, and runs
 * the every-start migrations before the numbered ones.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "panel/config/ini.h"
#include "panel/db/db.h"
#include "panel/files/schema.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/password.h"

namespace dbupdate {
namespace {

// Banner rule of 42 '#' characters; the tests match it as #{42}.
const std::string kRule(42, '#');

// The first administrator gets no plan limits ("0" everywhere) and English.
constexpr const char* kInsertAdmin =
    "INSERT INTO users (username, password, level, registered, email, login_status, plan_disk_quota, "
    "plan_swap_space, plan_memory, plan_bandwidth, plan_vm_limit, lang, plan_ip_limit, plan_cpu_percent, "
    "plan_cpu_ghz, plan_port_speed, hide_recent_tasks, plan_ipv6_limit, plan_disk_speed, plan_disk_iops) "
    "VALUES ('admin', ?, 'admin', ?, '', 'active', '0', '0', '0', '0', '0', 'en', '0', '0', '0', '0', 0, '0', '0', "
    "'0')";

base::Status FirstStart(db::Conn& conn, config::Document& doc, const Options& opt) {
  base::Logf("DBUpdate: Installing database schema");
  // Schema errors return unwrapped. The version row written next starts at 1, so the numbered
  // migrations later report current=1 and run steps 2 to 12.
  if (auto s = InstallSchema(conn, opt.schema_path); !s) return s;
  (void)conn.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL DEFAULT 1)");
  (void)conn.Exec("INSERT INTO schema_version (version) VALUES (1)");

  // The tests find 32 characters, 10 of them digits, with no character repeated.
  auto key = crypto::GeneratePassword(32, 10, 0, false, false);
  if (!key) return base::Fail(key.error().Wrap("failed to generate encryption key"));
  // The key is saved before the administrator exists: a failure here leaves
  // no account whose secrets could not be read back.
  doc.Set("encryption_key", *key);
  if (auto s = doc.WriteFile(opt.config_path, opt.clock); !s)
    return base::Fail(s.error().Wrap("failed to save encryption key"));
  base::Logf("DBUpdate: Saved new encryption key to config.ini");

  auto password = crypto::GeneratePassword(16, 10, 0, false, true);
  if (!password) return base::Fail(password.error().Wrap("failed to generate admin password"));
  // A hashing failure is logged and ends the process with std::abort instead of returning a
  // status; the key is already saved at that point.
  auto hash = db::Argon2idHash(*password);
  if (!hash) {
    base::Logf("DBUpdate: Failed to generate salt: {}", hash.error().message());
    std::abort();
  }
  // registered takes the clock's time, and the password column receives the hash rather than the
  // plain password.
  if (auto r = conn.Exec(kInsertAdmin, *hash, opt.clock()); !r)
    return base::Fail(r.error().Wrap("failed to create admin user"));

  fmt::print(opt.out,
             "\n{}\n### Admin Username: admin\n### Admin Password: {}\n"
             "### Admin Password NOT persisted to disk for security.\n{}\n\n",
             kRule, *password, kRule);
  std::fflush(opt.out);
  return base::Ok();
}

// First start is chosen by the absence of a users table. If FirstStart fails after the schema is
// in, the next start sees the table and goes straight on, making no second admin or key.
base::Status RunOn(db::Conn& conn, config::Document& doc, const Options& opt) {
  auto tables = conn.Get<int>("SELECT COUNT(*) AS count FROM sqlite_master WHERE type='table' AND name='users'");
  if (!tables) return base::Fail(tables.error().Wrap("failed to check tables"));
  if (*tables == 0)
    if (auto s = FirstStart(conn, doc, opt); !s) return s;

  base::Logf("DBUpdate: DB Version: {}", doc.Value("version"));

  std::string domain = doc.Value("domain");
  const char* env = std::getenv("DOMAIN");
  // An unset or empty variable, or one equal to the configured domain, writes nothing to the file.
  if (env && *env && domain != env) {
    base::Logf("DBUpdate: Changing domain from {} to {}", domain, env);
    doc.Set("domain", env);
    if (auto s = doc.WriteFile(opt.config_path, opt.clock); !s)
      return base::Fail(s.error().Wrap("failed to save domain"));
    domain = env;
  }
  // Checked after the override, so DOMAIN can supply a domain the file lacks.
  if (domain.empty() || domain == kSampleDomain)
    return base::Fail("domain is not configured - set 'domain' in {}", opt.config_path);

  fmt::print(opt.out, "\n{}\n### Control Panel URL: https://{}:{}\n{}\n\n", kRule, domain, doc.Value("port_https"),
             kRule);
  std::fflush(opt.out);

  // Every-start migrations run before the numbered ones; only the numbered ones return a status.
  RunMigrations(conn, opt.clock);
  if (auto s = RunAutoMigrations(conn); !s) return base::Fail(s.error().Wrap("auto-migration failed"));
  base::Logf("DBUpdate: Database initialization complete");
  return base::Ok();
}

}  // namespace

// Statements run one at a time in file order and the first failure stops the install, leaving
// earlier statements applied. The index counts blank pieces too, so 'a; ; bad' reports statement
// 2. The read error names db_postgres.sql whatever schema_path is.
base::Status InstallSchema(db::Conn& conn, const std::string& schema_path) {
  auto text = base::ReadFile(schema_path);
  if (!text) return base::Fail(text.error().Wrap("failed to read db_postgres.sql"));
  auto pieces = files::SplitSQLStatements(files::StripSQLiteIncompatible(*text));
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string stmt = base::Trim(pieces[i]);
    if (stmt.empty()) continue;
    if (auto r = conn.Exec(stmt); !r)
      return base::Fail("schema error on statement {}: {}\nSQL: {}", i, r.error().message(), stmt);
  }
  return base::Ok();
}

base::Status Run(const Options& opt) {
  base::Logf("DBUpdate: Starting database initialization");
  // A document of its own: the process-wide one is loaded only after this
  // runner has written the key and the domain.
  config::Document doc;
  if (auto s = doc.LoadFile(opt.config_path); !s) return base::Fail(s.error().Wrap("failed to load config"));
  std::string db_path = doc.Value("db_path");
  // A removed config file also ends here: the document loads without a db_path.
  if (db_path.empty()) return base::Fail("db_path missing from {}", opt.config_path);
  auto conn = db::Conn::Open(db_path, db::ConnSettings{.page_cache = false});
  if (!conn) return base::Fail(conn.error().Wrap("open sqlite"));
  return RunOn(**conn, doc, opt);
}

}  // namespace dbupdate
