// The panel's database: one shared pool over the file named by `db_path`,
// opened once at start-up by Connect and used by every service for the life
// of the process, plus the separate tool handle of the password-reset
// command. SQL is SQLite's dialect with positional "?" placeholders; every
// value is a bound parameter.
//
//   auto user = db::Get<models::User>("SELECT * FROM users WHERE username = ?", name);
//   db::Exec("UPDATE vm SET status = ? WHERE id IN (?)", "stopped", db::List{ids});
//   db::WithTx([&](db::Tx& tx) -> base::Status { ... });
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "panel/db/conn.h"
#include "panel/db/pool.h"
#include "panel/db/record.h"
#include "panel/db/value.h"
#include "pkg/base/error.h"

namespace db {

inline constexpr int kMaxOpen = 8;
inline constexpr int kMaxIdle = 4;

// Checks the driver name (empty, "sqlite" or "sqlite3"), opens the shared
// pool on path with the shared settings and makes one connection to prove
// the file can be reached. Connect() reads both from the configuration.
base::Status Connect(std::string_view driver, const std::string& path);
base::Status Connect();

// The shared handle. Before Connect every statement fails with
// "sql: database is closed".
class SharedHandle : public Ops<SharedHandle> {
 public:
  base::Result<ExecResult> ExecArgs(std::string_view sql, Args args);
  base::Result<Rows> QueryArgs(std::string_view sql, Args args, size_t max_rows);
  base::Result<Tx> Begin();
  base::Status WithTx(const std::function<base::Status(Tx&)>& fn);
  // The pool itself, null before Connect (for limits and tests).
  Pool* GetPool();
};
SharedHandle& Shared();

template <class... A>
base::Result<ExecResult> Exec(std::string_view sql, A&&... a) {
  return Shared().Exec(sql, std::forward<A>(a)...);
}
template <class... A>
base::Result<Rows> Query(std::string_view sql, A&&... a) {
  return Shared().Query(sql, std::forward<A>(a)...);
}
template <class T, class... A>
base::Result<T> Get(std::string_view sql, A&&... a) {
  return Shared().Get<T>(sql, std::forward<A>(a)...);
}
template <class T, class... A>
base::Result<std::vector<T>> Select(std::string_view sql, A&&... a) {
  return Shared().Select<T>(sql, std::forward<A>(a)...);
}
inline base::Result<Tx> Begin() { return Shared().Begin(); }
inline base::Status WithTx(const std::function<base::Status(Tx&)>& fn) { return Shared().WithTx(fn); }

// One INSERT built from the map (column -> value) on the shared handle,
// answered with the new row's id. Table and column names must be plain
// identifiers; a null value is stored as the empty text.
base::Result<int64_t> Insert(std::string_view table, const std::map<std::string, Value>& params);

// The current time in Unix seconds.
int64_t UnixTimestamp();

// Go-style %q quoting used in the messages that name an identifier or value.
std::string Quote(std::string_view s);

// The tool handle of the password-reset command: the same settings without
// the page cache, connecting on its first statement. Used by one thread.
base::Status OpenSQLiteForTool(const std::string& path);
void CloseTool();
Pool* Tool();  // null unless open

// The password hash text of accounts: Argon2id v19, 64 MiB, 1 pass, 4
// lanes, 16-byte salt, 32-byte key, unpadded standard Base64. Fails only
// when the random source does.
base::Result<std::string> Argon2idHash(std::string_view password);
// Argon2idHash for the password-reset command; a random-source failure
// stops the process.
std::string Argon2idHashForTool(std::string_view password);

}  // namespace db
