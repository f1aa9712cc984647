/*
 * Exercises the database layer on real files in temporary directories. It covers connecting,
 * per-connection settings and pool limits, Insert, struct mapping, error kinds, list expansion,
 * transactions and the writer lock, the tool handle and the password hash text. The DbTest fixture
 * connects the shared handle to a new file and creates the things table, so every TEST_F starts
 * empty. The PoolTest cases build a private Pool with a 50 ms busy timeout instead.
 */
#include "panel/db/db.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "panel/config/config.h"
#include "panel/db/pool.h"
#include "pkg/base/file.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

using support::TempDir;

// A row type filled by column name through the Fields list below; the table's extra column has no
// member here.
struct Thing {
  int64_t ID = 0;
  std::string Name;
  int Count = 0;
  bool Flag = false;
  std::optional<std::string> Note;
  std::optional<int64_t> Big;
  double Ratio = 0;
  db::Blob Key;
  std::string Unmapped = "kept";
};
// Pairs each column name with a member. db::kNoColumn gives Unmapped no column, so reads leave its
// initial value alone.
constexpr auto Fields(std::type_identity<Thing>) {
  return std::tuple{
      db::F("id", &Thing::ID),       db::F("name", &Thing::Name), db::F("count", &Thing::Count),
      db::F("flag", &Thing::Flag),   db::F("note", &Thing::Note), db::F("big", &Thing::Big),
      db::F("ratio", &Thing::Ratio), db::F("key", &Thing::Key),   db::F("unmapped", &Thing::Unmapped, db::kNoColumn)};
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty driver name is accepted, and the fresh file replaces the shared pool for this test.
    ASSERT_TRUE(db::Connect("", dir.File("panel.db")));
    // extra is a column Thing does not map; it shows that SELECT * skips unknown columns.
    ASSERT_TRUE(
        db::Exec("CREATE TABLE things (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '', "
                 "count INTEGER NOT NULL DEFAULT 0, flag BOOLEAN NOT NULL DEFAULT FALSE, note TEXT, big "
                 "BIGINT, ratio REAL NOT NULL DEFAULT 0, key BLOB NOT NULL DEFAULT '', extra TEXT NOT NULL "
                 "DEFAULT 'x')"));
  }
  TempDir dir;
};

TEST(ConnectTest, DriverNames) {
  TempDir dir;
  struct Case {
    const char* driver;
    bool ok;
  } cases[] = {{"", true}, {"sqlite", true}, {"sqlite3", true}, {"SQLite", false}, {"postgres", false}};
  for (const auto& c : cases) {
    auto s = db::Connect(c.driver, dir.File("x.db"));
    EXPECT_EQ(bool(s), c.ok) << c.driver;
    if (!c.ok) {
      // Quote wraps the name in double quotes, e.g. unsupported db_driver "postgres": only sqlite
      // is supported.
      EXPECT_EQ(s.error().message(), fmt::format("unsupported db_driver \"{}\": only sqlite is supported", c.driver));
    }
  }
}

TEST(ConnectTest, ReadsDriverAndPathFromTheConfiguration) {
  TempDir dir;
  std::string db_file = dir.File("from-config.db");
  ASSERT_TRUE(base::WriteFileAtomic(dir.File("config.ini"),
                                    "db_driver = sqlite3\ndb_path = " + db_file + "\nencryption_key = k\n", 0600));
  // Connect() then reads db_driver and db_path through the configuration at this path.
  config::SetPath(dir.File("config.ini"));
  ASSERT_TRUE(db::Connect());
  // The file exists only because Connect's probe connection opened it.
  EXPECT_TRUE(fs::exists(db_file));
}

TEST(ConnectTest, UnreachableFileIsAConnectionError) {
  // The parent directory does not exist, so the probe connection fails and Connect wraps its
  // error.
  auto s = db::Connect("sqlite", "/nonexistent-dir/panel.db");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("sqlite connection error: ")) << s.error().message();
}

TEST_F(DbTest, EveryConnectionCarriesTheSettings) {
  db::Pool* pool = db::Shared().GetPool();
  std::vector<db::Pool::Lease> leases;
  // Holding all eight leases at once forces eight distinct connections, so each one is checked
  // rather than one reused idle connection.
  for (int i = 0; i < db::kMaxOpen; ++i) leases.push_back(*pool->Acquire());
  for (auto& l : leases) {
    EXPECT_EQ(*l->Get<int>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*l->Get<int>("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(*l->Get<std::string>("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*l->Get<int>("PRAGMA synchronous"), 1);  // NORMAL
    // A negative cache_size is SQLite's way of giving the size in KiB rather than pages.
    EXPECT_EQ(*l->Get<int>("PRAGMA cache_size"), -2000);
  }
}

TEST_F(DbTest, PoolKeepsAtMostEightOpenAndFourIdle) {
  db::Pool* pool = db::Shared().GetPool();
  std::vector<db::Pool::Lease> leases;
  for (int i = 0; i < db::kMaxOpen; ++i) leases.push_back(*pool->Acquire());
  EXPECT_EQ(pool->OpenCount(), 8);

  std::atomic<bool> got{false};
  // Acquire blocks in the waiter until a lease comes back; got is set only after it returns.
  std::thread waiter([&] {
    auto l = pool->Acquire();
    got = true;
  });
  // 100 ms gives a wrongly unblocked waiter time to set got.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got) << "a ninth connection was handed out";
  // The released connection goes to the idle list and the waiter takes it. When the thread ends,
  // its lease returns the connection, leaving one idle.
  leases.pop_back();
  waiter.join();
  EXPECT_TRUE(got);
  // Of the seven released here, three join the idle one (4 idle) and the last four close, so 8 - 4
  // = 4 stay open.
  leases.clear();
  EXPECT_EQ(pool->IdleCount(), 4);
  EXPECT_EQ(pool->OpenCount(), 4);
}

TEST_F(DbTest, InsertAnswersTheNewId) {
  auto a = db::Insert("things", {{"name", "a"}, {"count", 3}});
  auto b = db::Insert("things", {{"name", "b"}, {"note", nullptr}});
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  // AUTOINCREMENT on an empty table hands out consecutive ids.
  EXPECT_EQ(*b, *a + 1);
  // A null value is stored as the empty text.
  EXPECT_EQ(*db::Get<std::string>("SELECT note FROM things WHERE id = ?", *b), "");
}

TEST_F(DbTest, InsertIntoATextKeyedTableStoresTheRow) {
  ASSERT_TRUE(db::Exec("CREATE TABLE session (id TEXT PRIMARY KEY, username TEXT NOT NULL DEFAULT '')"));
  // The id is text, so Insert cannot read it as an integer. The test checks only that the call
  // succeeds and the row is stored.
  auto r = db::Insert("session", {{"id", "0123456789abcdef0123456789abcdef"}, {"username", "alice"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*db::Get<std::string>("SELECT username FROM session WHERE id = ?", "0123456789abcdef0123456789abcdef"),
            "alice");
}

TEST_F(DbTest, InsertRefusesBadInputAndRunsNothing) {
  // An empty map fails first. Otherwise each name must start with a letter or underscore and hold
  // only letters, digits and underscores, so the hyphen, the space and semicolon, the leading
  // digit and the non-ASCII bytes each fail.
  struct Case {
    const char* table;
    std::map<std::string, db::Value> params;
    const char* message;
  } cases[] = {
      {"things", {}, "insert: params must be a map of keys + values"},
      {"things", {{"name", "x"}, {"bad-col", 1}}, "insert: invalid identifier: \"bad-col\""},
      {"things; DROP TABLE things", {{"name", "x"}}, "insert: invalid identifier: \"things; DROP TABLE things\""},
      {"1things", {{"name", "x"}}, "insert: invalid identifier: \"1things\""},
      {"things", {{"n\xc3\xa4me", "x"}}, "insert: invalid identifier: \"n\xc3\xa4me\""},
  };
  // Every case fails during validation before any SQL is built, so the count below shows nothing
  // was inserted.
  for (const auto& c : cases) {
    auto r = db::Insert(c.table, c.params);
    ASSERT_FALSE(r) << c.table;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(*db::Get<int>("SELECT COUNT(*) FROM things"), 0);
}

TEST_F(DbTest, WholeRowReadFillsByNameAndSkipsExtraColumns) {
  // Big is bound as an empty optional, so the column holds NULL. The Blob holds two bytes, one of
  // them zero, to show its full length is kept.
  ASSERT_TRUE(db::Exec("INSERT INTO things (name, count, flag, note, big, ratio, key) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       "n", 7, true, std::optional<std::string>("hi"), std::optional<int64_t>{}, 2.5,
                       db::Blob{std::string("\0\x01", 2)}));
  // SELECT * also returns extra, which has no member and is skipped.
  auto t = db::Get<Thing>("SELECT * FROM things");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Name, "n");
  EXPECT_EQ(t->Count, 7);
  EXPECT_TRUE(t->Flag);
  EXPECT_EQ(t->Note, "hi");
  EXPECT_FALSE(t->Big.has_value());
  EXPECT_EQ(t->Ratio, 2.5);
  EXPECT_EQ(t->Key.bytes, std::string("\0\x01", 2));
  EXPECT_EQ(t->Unmapped, "kept") << "a field without a column keeps its initial value";

  // A narrower select leaves the other fields at zero.
  auto narrow = db::Get<Thing>("SELECT name FROM things");
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->Name, "n");
  EXPECT_EQ(narrow->Count, 0);
}

TEST_F(DbTest, NullIntoAPlainFieldFailsTheRead) {
  ASSERT_TRUE(db::Exec("INSERT INTO things (name) VALUES ('a')"));
  // name maps to a plain std::string, so a NULL there fails the whole Get, and the message quotes
  // the column name.
  auto t = db::Get<Thing>("SELECT id, NULL AS name FROM things");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("\"name\""), std::string::npos) << t.error().message();
}

TEST_F(DbTest, GetWithoutRowsIsErrNoRows) {
  auto t = db::Get<Thing>("SELECT * FROM things WHERE id = ?", 42);
  ASSERT_FALSE(t);
  // An empty result is ErrNoRows, not a zeroed Thing.
  EXPECT_TRUE(base::Is(t.error(), db::ErrNoRows));
}

TEST_F(DbTest, OnlyKeyCollisionsAreUniqueViolations) {
  ASSERT_TRUE(
      db::Exec("CREATE TABLE named (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER CHECK (n > 0))"));
  ASSERT_TRUE(db::Exec("INSERT INTO named (id, name, n) VALUES (1, 'a', 1)"));
  struct Case {
    const char* sql;
    bool unique;
  } cases[] = {
      {"INSERT INTO named (id, name, n) VALUES (2, 'a', 1)", true},   // UNIQUE column
      {"INSERT INTO named (id, name, n) VALUES (1, 'b', 1)", true},   // primary key
      {"INSERT INTO named (id, name, n) VALUES (3, 'c', 0)", false},  // another constraint
      {"INSERT INTO named (id, name, n) VALUES (4, NULL, 1)", false}, {"INSERT INTO missing (id) VALUES (1)", false},
  };
  // Only the UNIQUE column and primary-key collisions match ErrUniqueViolation and carry
  // kAlreadyExists. The CHECK, NOT NULL and missing-table failures must do neither.
  for (const auto& c : cases) {
    auto r = db::Exec(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(base::Is(r.error(), db::ErrUniqueViolation), c.unique) << c.sql << ": " << r.error().message();
    EXPECT_EQ(base::KindOf(r.error()) == base::Kind::kAlreadyExists, c.unique) << c.sql;
  }
  // The same statement inside a transaction reports the same way.
  auto tx = db::WithTx([](db::Tx& tx) -> base::Status {
    auto r = tx.Exec("INSERT INTO named (id, name, n) VALUES (5, 'a', 1)");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(base::Is(tx.error(), db::ErrUniqueViolation)) << tx.error().message();
}

TEST_F(DbTest, ListArgumentsExpandIntoInLists) {
  for (const char* n : {"a", "b", "c", "d"}) ASSERT_TRUE(db::Insert("things", {{"name", n}}));
  // The List expands into one placeholder per element, and count = ? after it still binds 0. "x"
  // has no row, leaving a and c.
  auto names = db::Select<std::string>("SELECT name FROM things WHERE name IN (?) AND count = ? ORDER BY name",
                                       db::List{{"a", "c", "x"}}, 0);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "c"}));
  // A question mark inside a literal is no placeholder.
  auto n = db::Get<int>("SELECT COUNT(*) FROM things WHERE name != '?' AND name IN (?)", db::List{{"b", "d"}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // An empty List makes the statement fail.
  EXPECT_FALSE(db::Select<std::string>("SELECT name FROM things WHERE name IN (?)", db::List{}));
}

TEST_F(DbTest, ValuesAreBoundNeverSpliced) {
  std::string evil = "x'); DROP TABLE things; --";
  // The quote and semicolon stay inside the bound text; the Get below succeeding also shows the
  // table still exists.
  ASSERT_TRUE(db::Exec("INSERT INTO things (name) VALUES (?)", evil));
  EXPECT_EQ(*db::Get<std::string>("SELECT name FROM things"), evil);
}

TEST_F(DbTest, ArgumentCountMustMatch) {
  // One placeholder with zero arguments, then with two: both must fail.
  EXPECT_FALSE(db::Exec("INSERT INTO things (name) VALUES (?)"));
  EXPECT_FALSE(db::Exec("INSERT INTO things (name) VALUES (?)", "a", "b"));
}

TEST_F(DbTest, TransactionsCommitOrRollBack) {
  // fn fails after its insert, so WithTx rolls back and the count stays 0.
  auto failed = db::WithTx([](db::Tx& tx) -> base::Status {
    if (auto r = tx.Exec("INSERT INTO things (name) VALUES ('gone')"); !r) return base::Fail(r.error());
    return base::Fail("changed my mind");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(*db::Get<int>("SELECT COUNT(*) FROM things"), 0);

  ASSERT_TRUE(db::WithTx([](db::Tx& tx) -> base::Status {
    if (auto r = tx.Exec("INSERT INTO things (name) VALUES ('kept')"); !r) return base::Fail(r.error());
    return base::Ok();
  }));
  EXPECT_EQ(*db::Get<int>("SELECT COUNT(*) FROM things"), 1);

  {
    // A Tx left without Commit rolls back in its destructor, which also releases the writer lock
    // and the connection.
    auto tx = db::Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO things (name) VALUES ('dropped')"));
  }  // never committed
  EXPECT_EQ(*db::Get<int>("SELECT COUNT(*) FROM things"), 1);
}

// Eight writers at once, each mixing plain writes with read-then-write
// transactions (the pattern that fails with "database is locked" under a
// deferred BEGIN), must all succeed.
TEST_F(DbTest, EightConcurrentWritersNeverSeeBusy) {
  // The counter starts at 0 and each of the 8 × 60 rounds adds one in a read-then-write
  // transaction, so it must end at 480.
  ASSERT_TRUE(db::Exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)"));
  ASSERT_TRUE(db::Exec("INSERT INTO counter (id, n) VALUES (1, 0)"));
  constexpr int kThreads = 8, kRounds = 60;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Insert writes through a RETURNING query, the transaction reads then writes, and the Exec
        // is a plain write: three kinds of writer every round.
        auto ins = db::Insert("things", {{"name", fmt::format("t{}-{}", t, i)}, {"count", i}});
        auto tx = db::WithTx([](db::Tx& tx) -> base::Status {
          auto n = tx.Get<int64_t>("SELECT n FROM counter WHERE id = 1");
          if (!n) return base::Fail(n.error());
          if (auto r = tx.Exec("UPDATE counter SET n = ? WHERE id = 1", *n + 1); !r) return base::Fail(r.error());
          return base::Ok();
        });
        auto upd = db::Exec("UPDATE things SET count = count + 1 WHERE name = ?", fmt::format("t{}-{}", t, i));
        // Each result becomes a Status so all three are checked alike; only the first error text
        // is kept, under mu.
        for (const base::Status& s :
             {ins ? base::Ok() : base::Fail(ins.error()), tx, upd ? base::Ok() : base::Fail(upd.error())})
          if (!s) {
            std::lock_guard lock(mu);
            if (failures++ == 0) first_error = s.error().message();
          }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0) << first_error;
  EXPECT_EQ(*db::Get<int>("SELECT n FROM counter"), kThreads * kRounds);
  EXPECT_EQ(*db::Get<int>("SELECT COUNT(*) FROM things"), kThreads * kRounds);
}

// A writer that finds the write lock taken waits for it however long it is
// held, past the busy timeout: a plain write, a write read as rows and a
// second transaction alike. The timeout is made short so that polling the
// file lock under it (the fault) fails within the test's wait.
TEST(PoolTest, WritersWaitTheirTurnPastTheBusyTimeout) {
  TempDir dir;
  // Only busy_timeout_ms is set; max_open, max_idle and the other settings keep their defaults.
  db::Pool pool({.path = dir.File("panel.db"), .settings = {.busy_timeout_ms = 50}});
  ASSERT_TRUE(pool.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  // This transaction, on the test thread, holds the pool's writer lock until Commit.
  auto held = pool.Begin();
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Exec("INSERT INTO t (v) VALUES ('held')"));

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> outcomes;
  auto report = [&](std::string outcome) {
    std::lock_guard lock(mu);
    outcomes.push_back(std::move(outcome));
    changed.notify_all();
  };
  std::vector<std::jthread> writers;
  // One thread for each way a writer reaches the lock: a plain Exec, an insert read through Get,
  // and a transaction.
  writers.emplace_back([&] {
    auto r = pool.Exec("INSERT INTO t (v) VALUES ('exec')");
    report(r ? "exec ok" : "exec: " + r.error().message());
  });
  writers.emplace_back([&] {
    auto r = pool.Get<int64_t>("INSERT INTO t (v) VALUES ('returning') RETURNING id");
    report(r ? "returning ok" : "returning: " + r.error().message());
  });
  writers.emplace_back([&] {
    auto r = pool.WithTx([](db::Tx& tx) -> base::Status {
      if (auto e = tx.Exec("INSERT INTO t (v) VALUES ('tx')"); !e) return base::Fail(e.error());
      return base::Ok();
    });
    report(r ? "tx ok" : "tx: " + r.error().message());
  });
  {
    // Forty busy timeouts: none may end while the lock is held.
    std::unique_lock lock(mu);
    // wait_for returns false when 2 s pass with no outcome reported. outcomes.front() is read only
    // when the expectation fails, which means an outcome exists.
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::seconds(2), [&] { return !outcomes.empty(); }))
        << outcomes.front();
  }
  // Commit releases the writer lock, and clearing the jthreads joins the three writers.
  ASSERT_TRUE(held->Commit());
  writers.clear();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"exec ok", "returning ok", "tx ok"}));
  // The held row plus one from each writer.
  EXPECT_EQ(*pool.Get<int>("SELECT COUNT(*) FROM t"), 4);
}

// A transaction's thread that writes through the pool, against the rule,
// meets the busy timeout as before and does not wait on itself for ever.
TEST(PoolTest, AWriteBesideTheThreadsOwnTransactionFailsInsteadOfHanging) {
  TempDir dir;
  db::Pool pool({.path = dir.File("panel.db"), .settings = {.busy_timeout_ms = 50}});
  ASSERT_TRUE(pool.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  auto tx = pool.Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t (id) VALUES (1)"));
  // On the transaction's own thread, LockWriter returns an empty lock. This write therefore goes
  // straight to SQLite and gives up after 50 ms, instead of waiting on a mutex this thread holds.
  auto beside = pool.Exec("INSERT INTO t (id) VALUES (2)");
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().message(), "database is locked");
  // Commit clears the thread's record of the writer lock, so the next Exec locks the mutex
  // normally.
  ASSERT_TRUE(tx->Commit());
  // Its end lets the thread's writes queue again.
  EXPECT_TRUE(pool.Exec("INSERT INTO t (id) VALUES (3)"));
  // Rows 1 and 3; row 2 was never written.
  EXPECT_EQ(*pool.Get<int>("SELECT COUNT(*) FROM t"), 2);
}

TEST(ToolHandleTest, OpensLazilyOnItsOwnSlot) {
  TempDir dir;
  auto empty = db::OpenSQLiteForTool("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "db path is empty");

  std::string file = dir.File("tool.db");
  ASSERT_TRUE(db::OpenSQLiteForTool(file));
  // The tool pool opens no connection until its first statement, so the file is still absent.
  EXPECT_FALSE(fs::exists(file)) << "opening the tool handle must not touch the database";
  ASSERT_NE(db::Tool(), nullptr);
  EXPECT_EQ(*db::Tool()->Get<int>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*db::Tool()->Get<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*db::Tool()->Get<int>("PRAGMA busy_timeout"), 5000);
  // The Get calls above opened the connection, and with it the file.
  EXPECT_TRUE(fs::exists(file));
  db::CloseTool();
  EXPECT_EQ(db::Tool(), nullptr);
}

TEST(Argon2Test, HashTextVerifiesWithTheReferenceLibrary) {
  auto a = db::Argon2idHashForTool("s3cret");
  auto b = db::Argon2idHashForTool("s3cret");
  EXPECT_NE(a, b) << "each hash draws a fresh salt";
  // A 31-character fixed prefix, 22 characters of salt, a separator and 43 of key.
  EXPECT_EQ(a.size(), 97u);
  EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=65536,t=1,p=4$"));
  // 6 is the length of "s3cret"; the library reads the parameters and salt back out of the text.
  EXPECT_EQ(argon2id_verify(a.c_str(), "s3cret", 6), ARGON2_OK);
  EXPECT_NE(argon2id_verify(a.c_str(), "s3creT", 6), ARGON2_OK);
}

}  // namespace
