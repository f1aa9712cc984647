#include "panel/db/conn.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace db {
namespace {

// Statements kept per connection; past this the cache starts over, which
// only costs a recompile of the statements still in use.
constexpr size_t kCacheLimit = 128;

// ';' counts as blank so that a trailing "; " still leaves the text one whole, cacheable
// statement; a trailing comment does not, so such text is prepared afresh on every call.
bool OnlyBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != ';') return false;
  return true;
}

// Lengths come from sqlite3_column_bytes, so embedded NUL bytes survive; a null pointer, as for a
// zero-length value, becomes an empty string, and any other type reads as NULL.
Value ReadColumn(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(p ? p : "", sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return Value(Blob{std::string(p ? p : "", sqlite3_column_bytes(st, i))});
    }
    default:
      return Value();
  }
}

}  // namespace

bool Value::operator==(const Value& o) const {
  // Kinds must match first, so Int 1 and Real 1.0 are unequal.
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::kNull:
      return true;
    case Kind::kInt:
      return Int() == o.Int();
    case Kind::kReal:
      return Real() == o.Real();
    case Kind::kText:
      return Text() == o.Text();
    case Kind::kBlob:
      return Bytes() == o.Bytes();
    case Kind::kList:
      return Items() == o.Items();
  }
  return false;
}

base::Status ExpandLists(std::string& sql, Args& args) {
  bool any = false;
  // Without a list, the text and arguments are left untouched and the argument count is checked
  // later by Bind.
  for (const auto& a : args) any = any || a.kind() == Value::Kind::kList;
  if (!any) return base::Ok();
  std::string out;
  Args flat;
  size_t arg = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    // Inside a quoted literal or identifier nothing is a placeholder; a doubled quote such as
    // 'it''s' closes and reopens, which gives the same result.
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // A -- comment is copied up to its newline; i lands just before the newline so the loop
      // copies it next.
      size_t end = sql.find('\n', i);
      if (end == std::string::npos) end = sql.size();
      out.append(sql, i, end - i);
      i = end - 1;
      continue;
    } else if (c == '?') {
      if (arg >= args.size()) return base::Fail("sql: more placeholders than arguments");
      const Value& a = args[arg++];
      if (a.kind() == Value::Kind::kList) {
        if (a.Items().empty()) return base::Fail("sql: empty list passed to an IN placeholder");
        // For example, "a IN (?) AND b = ?" with args {List{1,2,3}, 7} becomes "a IN (?, ?, ?) AND
        // b = ?" with args {1, 2, 3, 7}.
        for (size_t k = 0; k < a.Items().size(); ++k) {
          out += k ? ", ?" : "?";
          flat.push_back(a.Items()[k]);
        }
        continue;
      }
      flat.push_back(a);
    }
    out += c;
  }
  if (arg != args.size()) return base::Fail("sql: expected {} arguments, got {}", arg, args.size());
  // sql and args are replaced only once the whole text checks out, so on any error the caller's
  // copies are unchanged.
  sql = std::move(out);
  args = std::move(flat);
  return base::Ok();
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const ConnSettings& settings) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle; its message is preferred, and the handle is closed
    // either way.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return base::Fail(base::Error(msg));
  }
  std::unique_ptr<Conn> conn(new Conn(raw));
  sqlite3_busy_timeout(raw, settings.busy_timeout_ms);
  std::string pragmas = "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";
  // A negative cache_size counts KiB, so -2000 asks for about 2000 KiB of page cache.
  if (settings.page_cache) pragmas += " PRAGMA cache_size = -2000;";
  char* err = nullptr;
  if (sqlite3_exec(raw, pragmas.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(raw);
    sqlite3_free(err);
    return base::Fail(base::Error(msg));
  }
  return conn;
}

Conn::~Conn() {
  // Cached statements are finalized before the close; owned ones were already finalized by Done.
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

base::Error Conn::LastError() const {
  base::Error err(sqlite3_errmsg(db_));
  const int code = sqlite3_extended_errcode(db_);
  // The extended code separates UNIQUE and PRIMARY KEY violations from other constraints, so
  // callers can test for ErrUniqueViolation while keeping SQLite's message.
  if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) return err.With(ErrUniqueViolation);
  return err;
}

base::Result<Conn::Prepared> Conn::Prepare(std::string_view sql) {
  // A hit means the key is the full text, so consumed covers all of it.
  if (auto it = cache_.find(std::string(sql)); it != cache_.end()) return Prepared{it->second, false, sql.size()};
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return base::Fail(LastError());
  // tail marks where the first statement ends; without one, the whole text was used.
  size_t consumed = tail ? static_cast<size_t>(tail - sql.data()) : sql.size();
  // A null st means the text held only blanks or comments; it is returned with owned set, and Done
  // ignores it.
  if (st && OnlyBlank(sql.substr(consumed))) {
    // Clearing everything at the limit finalizes nothing in use, since no caller still holds a
    // statement when it calls Prepare.
    if (cache_.size() >= kCacheLimit) {
      for (auto& [_, old] : cache_) sqlite3_finalize(old);
      cache_.clear();
    }
    cache_.emplace(std::string(sql), st);
    return Prepared{st, false, sql.size()};
  }
  // Text with more after its first statement is not cached; this statement is finalized after use
  // and the rest is prepared by the next call.
  return Prepared{st, true, consumed};
}

void Conn::Done(const Prepared& p) {
  if (!p.stmt) return;
  if (p.owned) {
    sqlite3_finalize(p.stmt);
  } else {
    // Resetting and clearing bindings lets the next user bind afresh and drops the pointers into
    // argument buffers that were bound without copying.
    sqlite3_reset(p.stmt);
    sqlite3_clear_bindings(p.stmt);
  }
}

base::Status Conn::Bind(sqlite3_stmt* st, const Args& args, size_t& next) {
  int n = sqlite3_bind_parameter_count(st);
  // next is shared across the statements of one text, so each statement takes the next n
  // arguments; "INSERT ... (?); UPDATE ... ?, ?" with three arguments gives the first statement
  // one and the second two.
  if (next + n > args.size()) return base::Fail("sql: expected {} arguments, got {}", next + n, args.size());
  for (int i = 1; i <= n; ++i) {
    const Value& v = args[next++];
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::kNull:
        rc = sqlite3_bind_null(st, i);
        break;
      case Value::Kind::kInt:
        rc = sqlite3_bind_int64(st, i, v.Int());
        break;
      case Value::Kind::kReal:
        rc = sqlite3_bind_double(st, i, v.Real());
        break;
      case Value::Kind::kText:
        // SQLITE_STATIC binds without a copy; the Args stay alive in ExecArgs or QueryArgs until
        // Done resets or finalizes the statement.
        rc = sqlite3_bind_text64(st, i, v.Text().data(), v.Text().size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Value::Kind::kBlob:
        // A non-null pointer keeps an empty blob from binding as NULL.
        rc = sqlite3_bind_blob64(st, i, v.Bytes().bytes.empty() ? "" : v.Bytes().bytes.data(), v.Bytes().bytes.size(),
                                 SQLITE_STATIC);
        break;
      case Value::Kind::kList:
        return base::Fail("sql: list argument outside an IN placeholder");
    }
    if (rc != SQLITE_OK) return base::Fail(LastError());
  }
  return base::Ok();
}

base::Result<ExecResult> Conn::ExecArgs(std::string_view text, Args args) {
  std::string sql(text);
  if (auto s = ExpandLists(sql, args); !s) return base::Fail(s.error());
  ExecResult result;
  size_t next = 0;
  std::string_view rest = sql;
  while (!rest.empty()) {
    auto p = Prepare(rest);
    if (!p) return base::Fail(p.error());
    if (!p->stmt) break;  // only blanks or comments left
    auto bound = Bind(p->stmt, args, next);
    // Starting at SQLITE_ROW enters the step loop only when binding worked; any rows it yields are
    // stepped past and dropped.
    int rc = bound ? SQLITE_ROW : SQLITE_ERROR;
    while (bound && rc == SQLITE_ROW) rc = sqlite3_step(p->stmt);
    if (!bound || rc != SQLITE_DONE) {
      base::Error err = bound ? LastError() : bound.error();
      Done(*p);
      // Statements earlier in the text have already run; nothing here undoes them.
      return base::Fail(err);
    }
    // These are overwritten for each statement, so the result reports the last statement of the
    // text.
    result.rows_affected = sqlite3_changes64(db_);
    result.last_insert_id = sqlite3_last_insert_rowid(db_);
    Done(*p);
    rest.remove_prefix(p->consumed);
  }
  // Checked after all statements, since only then is it known how many arguments the text used.
  if (next != args.size()) return base::Fail("sql: expected {} arguments, got {}", next, args.size());
  return result;
}

bool Conn::Writes(std::string_view sql) {
  // Only the first statement of the text is prepared and judged.
  auto p = Prepare(sql);
  if (!p || !p->stmt) return false;
  const bool writes = sqlite3_stmt_readonly(p->stmt) == 0;
  Done(*p);
  return writes;
}

base::Result<Rows> Conn::QueryArgs(std::string_view text, Args args, size_t max_rows) {
  std::string sql(text);
  if (auto s = ExpandLists(sql, args); !s) return base::Fail(s.error());
  auto p = Prepare(sql);
  if (!p) return base::Fail(p.error());
  // Only the first statement of the text runs here; text with only blanks or comments is an error
  // rather than an empty result.
  if (!p->stmt) return base::Fail("sql: empty query");
  size_t next = 0;
  if (auto s = Bind(p->stmt, args, next); !s) {
    Done(*p);
    return base::Fail(s.error());
  }
  if (next != args.size()) {
    Done(*p);
    return base::Fail("sql: expected {} arguments, got {}", next, args.size());
  }
  Rows rows;
  int ncol = sqlite3_column_count(p->stmt);
  // Column names are read before stepping, so a query with no rows still reports them.
  for (int i = 0; i < ncol; ++i) rows.columns.emplace_back(sqlite3_column_name(p->stmt, i));
  int rc = SQLITE_DONE;
  // The size test comes before the step, so no row past max_rows is fetched; Get passes 1 and
  // steps once.
  while (rows.rows.size() < max_rows && (rc = sqlite3_step(p->stmt)) == SQLITE_ROW) {
    std::vector<Value> row;
    row.reserve(ncol);
    for (int i = 0; i < ncol; ++i) row.push_back(ReadColumn(p->stmt, i));
    rows.rows.push_back(std::move(row));
  }
  // When the limit stopped the loop, rc is still SQLITE_ROW, so errors are checked only when fewer
  // rows were read.
  if (rows.rows.size() < max_rows && rc != SQLITE_DONE) {
    base::Error err = LastError();
    Done(*p);
    return base::Fail(err);
  }
  // Done resets a cached statement, which drops any rows left unread.
  Done(*p);
  return rows;
}

}  // namespace db
