// One SQLite connection and the statement helpers shared by every handle.
// A Conn is used by one thread at a time (the pool hands it out); it keeps
// its prepared statements so the hot statements are compiled once.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "panel/db/record.h"
#include "panel/db/value.h"
#include "pkg/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

inline const base::Sentinel ErrNoRows{"sql: no rows in result set", base::Kind::kNotFound};
// A statement broke a UNIQUE or PRIMARY KEY constraint; the error's text is
// SQLite's own, naming the column.
inline const base::Sentinel ErrUniqueViolation{"unique constraint violated", base::Kind::kAlreadyExists};

// The per-connection settings every handle applies: foreign keys on, busy
// timeout 5000 ms, WAL, synchronous NORMAL; the shared pool adds a 2000 KiB
// page cache.
struct ConnSettings {
  bool page_cache = false;
  int busy_timeout_ms = 5000;
};

// Expands every List argument's "?" into one placeholder per item, so
// "id IN (?)" with a list of three becomes "id IN (?, ?, ?)". An empty list
// is an error: "IN ()" is not SQL and "IN (NULL)" would invert under NOT.
base::Status ExpandLists(std::string& sql, Args& args);

// The statement helpers, written once over a handle's two primitives:
//   ExecArgs(sql, args)            -> Result<ExecResult>
//   QueryArgs(sql, args, max_rows) -> Result<Rows>
template <class D>
class Ops {
 public:
  template <class... A>
  base::Result<ExecResult> Exec(std::string_view sql, A&&... a) {
    return Self().ExecArgs(sql, MakeArgs(std::forward<A>(a)...));
  }
  template <class... A>
  base::Result<Rows> Query(std::string_view sql, A&&... a) {
    return Self().QueryArgs(sql, MakeArgs(std::forward<A>(a)...), kAllRows);
  }
  // The first row as T: a Record fills its fields by column name; any other
  // type reads the first column. No row: ErrNoRows.
  template <class T, class... A>
  base::Result<T> Get(std::string_view sql, A&&... a) {
    auto rows = Self().QueryArgs(sql, MakeArgs(std::forward<A>(a)...), 1);
    if (!rows) return base::Fail(rows.error());
    if (rows->rows.empty()) return base::Fail(ErrNoRows);
    if constexpr (Record<T>)
      return ScanRecord<T>(rows->rows[0], ColumnMap<T>(rows->columns), rows->columns);
    else
      return ScanScalar<T>(rows->rows[0]);
  }
  // Every row as T (see Get).
  template <class T, class... A>
  base::Result<std::vector<T>> Select(std::string_view sql, A&&... a) {
    auto rows = Self().QueryArgs(sql, MakeArgs(std::forward<A>(a)...), kAllRows);
    if (!rows) return base::Fail(rows.error());
    std::vector<T> out;
    out.reserve(rows->rows.size());
    std::vector<int> map;
    if constexpr (Record<T>) map = ColumnMap<T>(rows->columns);
    for (const auto& row : rows->rows) {
      base::Result<T> r;
      if constexpr (Record<T>)
        r = ScanRecord<T>(row, map, rows->columns);
      else
        r = ScanScalar<T>(row);
      if (!r) return base::Fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }

  static constexpr size_t kAllRows = std::numeric_limits<size_t>::max();

 private:
  D& Self() { return static_cast<D&>(*this); }
};

class Conn : public Ops<Conn> {
 public:
  // Opens the file (created when missing) and applies the settings.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path, const ConnSettings& settings);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs every statement of the text in turn, each taking the arguments it
  // has placeholders for; rows they yield are dropped.
  base::Result<ExecResult> ExecArgs(std::string_view sql, Args args);
  // Runs one statement and reads up to max_rows rows.
  base::Result<Rows> QueryArgs(std::string_view sql, Args args, size_t max_rows);
  // Whether the text's first statement may change the database (an INSERT
  // ... RETURNING read as rows among them); false for one that does not
  // prepare, whose run then reports why.
  bool Writes(std::string_view sql);

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  // A prepared statement for the text: from the cache when the text is one
  // whole statement, else freshly prepared (owned: true). tail is what the
  // statement did not consume.
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    bool owned = false;
    size_t consumed = 0;
  };
  base::Result<Prepared> Prepare(std::string_view sql);
  void Done(const Prepared& p);
  base::Error LastError() const;
  base::Status Bind(sqlite3_stmt* stmt, const Args& args, size_t& next);

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace db
