/*
 * Holds the process-wide database state and the helpers built on it. Connect opens a pool, proves
 * one connection works, then publishes the pool through an atomic pointer. Every SharedHandle call
 * loads that pointer, so no caller locks to find the pool. Insert turns a column map into one
 * RETURNING statement on the shared handle. The tool handle is a separate single-connection pool,
 * and Argon2idHash builds the encoded password text.
 */
#include "panel/db/db.h"

#include <argon2.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "panel/config/config.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/crypto/crypto.h"

namespace db {
namespace {

// Read without a lock by each SharedHandle call; written only by Connect, under g_pools_mu.
std::atomic<Pool*> g_shared{nullptr};
// Every pool ever connected stays alive: the shared handle is never closed,
// and a thread may still hold a pointer to an earlier one.
std::mutex g_pools_mu;
std::vector<std::unique_ptr<Pool>> g_pools;

// Replaced by each OpenSQLiteForTool and emptied by CloseTool without any lock; the header limits
// the tool handle to one thread.
std::unique_ptr<Pool> g_tool;

const base::Sentinel ErrClosed{"sql: database is closed"};

// Accepts an ASCII letter or underscore first, then letters, digits and underscores. For example,
// "_a1" passes, while "1a", "a-b", the empty string and any non-ASCII byte fail. The loop checks
// the first character again, which is harmless.
bool ValidIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

base::Status CheckIdentifier(std::string_view s) {
  if (!ValidIdentifier(s)) return base::Fail("invalid identifier: {}", Quote(s));
  return base::Ok();
}

}  // namespace

std::string Quote(std::string_view s) { return base::Quote(s); }

base::Status Connect(std::string_view driver, const std::string& path) {
  if (!driver.empty() && driver != "sqlite" && driver != "sqlite3")
    return base::Fail("unsupported db_driver {}: only sqlite is supported", Quote(driver));
  // The pool connects lazily, so the scoped Acquire below is what opens the file. At the closing
  // brace its lease hands the connection back as idle, before the pool is published.
  auto pool = std::make_unique<Pool>(PoolOptions{path, ConnSettings{.page_cache = true}, kMaxOpen, kMaxIdle});
  {
    auto lease = pool->Acquire();
    // On failure this pool is destroyed here, and g_shared keeps pointing at the previous pool, if
    // any.
    if (!lease) return base::Fail(lease.error().Wrap("sqlite connection error"));
  }
  std::lock_guard lock(g_pools_mu);
  // Both steps run under the lock while the local unique_ptr still owns the pool. A later Connect
  // swaps the pointer, and the earlier pool stays alive in g_pools.
  g_shared.store(pool.get());
  g_pools.push_back(std::move(pool));
  return base::Ok();
}

base::Status Connect() {
  auto cfg = config::Get();
  return Connect(cfg->DBDriver, cfg->DBPath);
}

SharedHandle& Shared() {
  static SharedHandle handle;
  return handle;
}

Pool* SharedHandle::GetPool() { return g_shared.load(); }

base::Result<ExecResult> SharedHandle::ExecArgs(std::string_view sql, Args args) {
  // Each method loads the pointer once, so one call runs entirely on one pool even if Connect
  // publishes another meanwhile.
  Pool* p = GetPool();
  if (!p) return base::Fail(ErrClosed);
  return p->ExecArgs(sql, std::move(args));
}

base::Result<Rows> SharedHandle::QueryArgs(std::string_view sql, Args args, size_t max_rows) {
  Pool* p = GetPool();
  if (!p) return base::Fail(ErrClosed);
  return p->QueryArgs(sql, std::move(args), max_rows);
}

base::Result<Tx> SharedHandle::Begin() {
  Pool* p = GetPool();
  if (!p) return base::Fail(ErrClosed);
  return p->Begin();
}

base::Status SharedHandle::WithTx(const std::function<base::Status(Tx&)>& fn) {
  Pool* p = GetPool();
  if (!p) return base::Fail(ErrClosed);
  return p->WithTx(fn);
}

base::Result<int64_t> Insert(std::string_view table, const std::map<std::string, Value>& params) {
  if (params.empty()) return base::Fail("insert: params must be a map of keys + values");
  if (auto s = CheckIdentifier(table); !s) return base::Fail(s.error().Wrap("insert"));
  std::vector<std::string> columns, marks;
  Args args;
  // std::map iterates in key order, so {name: "a", count: 3} becomes INSERT INTO "things"
  // ("count", "name") VALUES (?, ?) RETURNING id, bound to 3 and "a".
  for (const auto& [key, value] : params) {
    if (auto s = CheckIdentifier(key); !s) return base::Fail(s.error().Wrap("insert"));
    // Plain concatenation: the check above has already limited key to letters, digits and
    // underscores, so it holds no quote character.
    columns.push_back("\"" + key + "\"");
    marks.emplace_back("?");
    args.push_back(value.IsNull() ? Value("") : value);
  }
  std::string sql = fmt::format("INSERT INTO \"{}\" ({}) VALUES ({}) RETURNING id", table, base::Join(columns, ", "),
                                base::Join(marks, ", "));
  // Sent as a query with max_rows 1 because RETURNING answers with a row. The pool's QueryArgs
  // still takes the writer lock when the connection reports the statement as a write.
  auto rows = Shared().QueryArgs(sql, std::move(args), 1);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return base::Fail(ErrNoRows);
  int64_t id = 0;
  // The session table's id is text: the row is stored and the id means nothing.
  if (auto s = ConvertCell(rows->rows[0][0], id); !s) return 0;
  return id;
}

int64_t UnixTimestamp() { return base::UnixNow(); }

base::Status OpenSQLiteForTool(const std::string& path) {
  // The pool touches no file until its first statement, so this is the only check made when
  // opening.
  if (path.empty()) return base::Fail("db path is empty");
  // One connection: the command runs its statements on one thread.
  g_tool = std::make_unique<Pool>(PoolOptions{path, ConnSettings{.page_cache = false}, 1, 1});
  return base::Ok();
}

// Destroys the tool pool and its idle connection; any lease or transaction on it must have ended
// first.
void CloseTool() { g_tool.reset(); }

Pool* Tool() { return g_tool.get(); }

base::Result<std::string> Argon2idHash(std::string_view password) {
  constexpr uint32_t kPasses = 1, kMemoryKiB = 65536, kLanes = 4;
  // A fresh salt on every call, so the same password hashed twice gives different texts.
  auto salt = crypto::RandomBytes(16);
  if (!salt) return base::Fail(salt.error());
  std::string key(32, '\0');
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt->data(), salt->size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) return base::Fail("argon2id: {}", argon2_error_message(rc));
  // A 16-byte salt gives 22 unpadded Base64 characters and a 32-byte key gives 43. With the
  // 31-character prefix, the text is 31 + 22 + 1 + 43 = 97 characters.
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", kMemoryKiB, kPasses, kLanes,
                     base::Base64Encode(*salt, false), base::Base64Encode(key, false));
}

std::string Argon2idHashForTool(std::string_view password) {
  auto hash = Argon2idHash(password);
  // The command has no error path here: the message goes to stderr and abort ends the process.
  if (!hash) {
    std::fprintf(stderr, "Argon2idHashForTool: random source failed: %s\n", hash.error().what());
    std::abort();
  }
  return *hash;
}

}  // namespace db
