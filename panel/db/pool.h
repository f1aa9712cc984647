// A pool of connections to one database file. Connections open lazily (the
// first statement connects), at most max_open at once; a released connection
// is kept for reuse while fewer than max_idle are idle, else closed. A caller
// that finds every connection busy waits for one. Safe from any thread.
// Leases and transactions must end before the pool is destroyed. A thread
// holding a lease or a transaction runs its statements on it, never on the
// pool: eight threads each waiting for a second connection would wait forever.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "panel/db/conn.h"

namespace db {

struct PoolOptions {
  std::string path;
  ConnSettings settings;
  int max_open = 8;
  int max_idle = 4;
};

class Tx;

class Pool : public Ops<Pool> {
 public:
  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection on loan; returned to the pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { Return(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    void Return();
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
  };

  // Waits for a free connection, opening one while fewer than max_open are.
  base::Result<Lease> Acquire();

  // A write transaction: BEGIN IMMEDIATE takes the write lock up front, so a
  // transaction that reads and then writes never fails with "database is
  // locked" on the upgrade; it waits its turn under the busy timeout instead.
  base::Result<Tx> Begin();
  // Runs fn in a transaction: committed when fn succeeds, rolled back when it fails.
  base::Status WithTx(const std::function<base::Status(Tx&)>& fn);

  base::Result<ExecResult> ExecArgs(std::string_view sql, Args args);
  base::Result<Rows> QueryArgs(std::string_view sql, Args args, size_t max_rows);

  const PoolOptions& Options() const { return options_; }
  int OpenCount();
  int IdleCount();

 private:
  void Release(std::unique_ptr<Conn> conn);

  PoolOptions options_;
  std::mutex mu_;
  std::condition_variable free_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  // The writer lock for this thread: empty (owning nothing) when the thread
  // already holds it through a transaction of this pool, whose own
  // statements then meet SQLite's busy wait, as a second writer would.
  std::unique_lock<std::mutex> LockWriter();

  // Held by each of this pool's writers, a transaction from BEGIN to its end
  // and a plain write for its statement: they queue here in turn instead of
  // polling the file lock under the busy timeout, where a loaded machine
  // starves one of them past it ("database is locked").
  std::mutex writer_;
};

class Tx : public Ops<Tx> {
 public:
  Tx(Tx&& o) noexcept
      : writer_(std::move(o.writer_)), lease_(std::move(o.lease_)), open_(std::exchange(o.open_, false)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  base::Status Commit();
  void Rollback();

  base::Result<ExecResult> ExecArgs(std::string_view sql, Args args) { return lease_->ExecArgs(sql, std::move(args)); }
  base::Result<Rows> QueryArgs(std::string_view sql, Args args, size_t max_rows) {
    return lease_->QueryArgs(sql, std::move(args), max_rows);
  }

 private:
  friend class Pool;
  void ReleaseWriter();
  Tx(std::unique_lock<std::mutex> writer, Pool::Lease lease) : writer_(std::move(writer)), lease_(std::move(lease)) {}
  std::unique_lock<std::mutex> writer_;
  Pool::Lease lease_;
  bool open_ = true;
};

}  // namespace db
