#include "panel/db/pool.h"

namespace db {

Pool::~Pool() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Return();
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void Pool::Lease::Return() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  pool_ = nullptr;
}

base::Result<Pool::Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [&] { return !idle_.empty() || open_ < options_.max_open; });
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(conn));
  }
  ++open_;
  lock.unlock();
  // Opening runs outside the lock: it touches the file and may wait on it.
  auto conn = Conn::Open(options_.path, options_.settings);
  if (!conn) {
    lock.lock();
    --open_;
    free_.notify_one();
    return base::Fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> close;
  {
    std::lock_guard lock(mu_);
    if (static_cast<int>(idle_.size()) < options_.max_idle) {
      idle_.push_back(std::move(conn));
    } else {
      close = std::move(conn);
      --open_;
    }
  }
  free_.notify_one();
}

int Pool::OpenCount() {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::IdleCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

namespace {

// The writer lock a transaction on this thread holds, if any.
thread_local const std::mutex* tx_writer = nullptr;

}  // namespace

std::unique_lock<std::mutex> Pool::LockWriter() {
  if (tx_writer == &writer_) return {};
  return std::unique_lock(writer_);
}

// Every Exec counts as a write: the statements run through it are.
base::Result<ExecResult> Pool::ExecArgs(std::string_view sql, Args args) {
  // Taken before the connection, so that a waiting writer holds none.
  auto writer = LockWriter();
  auto lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  return (*lease)->ExecArgs(sql, std::move(args));
}

base::Result<Rows> Pool::QueryArgs(std::string_view sql, Args args, size_t max_rows) {
  auto lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  if (!(*lease)->Writes(sql)) return (*lease)->QueryArgs(sql, std::move(args), max_rows);
  // A write: the connection goes back while the writer waits its turn.
  *lease = Lease();
  auto writer = LockWriter();
  lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  return (*lease)->QueryArgs(sql, std::move(args), max_rows);
}

base::Result<Tx> Pool::Begin() {
  // Taken before the connection, so that a waiting writer holds none.
  auto writer = LockWriter();
  auto lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  if (auto r = (*lease)->Exec("BEGIN IMMEDIATE"); !r) return base::Fail(r.error().Wrap("begin"));
  if (writer.owns_lock()) tx_writer = writer.mutex();
  return Tx(std::move(writer), std::move(*lease));
}

base::Status Pool::WithTx(const std::function<base::Status(Tx&)>& fn) {
  auto tx = Begin();
  if (!tx) return base::Fail(tx.error());
  if (auto s = fn(*tx); !s) {
    tx->Rollback();
    return s;
  }
  return tx->Commit();
}

Tx::~Tx() { Rollback(); }

base::Status Tx::Commit() {
  if (!open_) return base::Fail("sql: transaction has already been committed or rolled back");
  auto r = lease_->Exec("COMMIT");
  if (!r) {
    Rollback();
    return base::Fail(r.error().Wrap("commit"));
  }
  open_ = false;
  ReleaseWriter();
  return base::Ok();
}

void Tx::Rollback() {
  if (!open_) return;
  open_ = false;
  (void)lease_->Exec("ROLLBACK");
  ReleaseWriter();
}

void Tx::ReleaseWriter() {
  if (!writer_.owns_lock()) return;
  if (tx_writer == writer_.mutex()) tx_writer = nullptr;
  writer_.unlock();
}

}  // namespace db
