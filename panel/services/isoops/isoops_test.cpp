/*
 * Tests the ISO library service against a test database and fakes. FakeNodes answers and records
 * the shell commands sent to nodes, SetRunners captures cancelled task ids, and a
 * ScopedTaskSubmitter stores queued tasks. Each Library test starts from the rows SetUp writes
 * (three nodes and three VMs), so every access, quota and path outcome follows from that seed.
 * Download is checked for its refusals and, on success, for the exact script, task fields and
 * probe commands it produces. Delete, CancelDownload and Refresh are checked against the isos
 * table, which Rows renders as one string.
 */
#include "panel/services/isoops/isoops.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/task_submitter_test.h"

namespace isoops {
namespace {

// gtest sets up global environments before any test runs, and the Library fixture's DELETE
// statements rely on the tables this environment provides.
auto* env = ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

TEST(Names, FormatBytes) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},     {1024, "1.0 KB"},       {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5368709120, "5.0 GB"}, {int64_t(1) << 50, "1.0 PB"},
      {int64_t(1) << 60, "1024.0 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

// 196 'a's plus ".iso" is 200 characters and passes, while 201 fails. The extension check ignores
// case and a bare ".iso" passes. Spaces, slashes, semicolons and non-ASCII bytes are refused.
TEST(Names, ValidFilename) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(196, 'a') + ".iso", true}, {std::string(197, 'a') + ".iso", false},
      {"debian-12.5_amd64.ISO", true},        {".iso", true},
      {"", false},                            {"my disk.iso", false},
      {"../x.iso", false},                    {"a/b.iso", false},
      {"x.img", false},                       {"x.iso.txt", false},
      {"caf\xc3\xa9.iso", false},             {"x;rm.iso", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidFilename(c.name), c.ok) << c.name;
}

// Builds a user with only a name and a level; the "admin" level is the one the access tests expect
// to reach every node.
models::User User(const std::string& name, const std::string& level) {
  models::User u;
  u.Username = name;
  u.Level = level;
  return u;
}

class Library : public ::testing::Test {
 protected:
  // n1 uses the default ISO directory and n2 a custom one containing a space, which exercises
  // shell quoting; n3 is not installed, so it is left out of node lists. The VM rows make alice an
  // owner on n1 and n2, and make bob a VM on n2.
  void SetUp() override {
    for (const char* t : {"isos", "iso_quotas", "vm", "nodes", "tasks", "config"})
      ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t)) << t;
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, iso_path, installed) VALUES ('n1', '', 5), "
                         "('n2', '/srv/my iso', 5), ('n3', '', 0)"));
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('web', 'n1', 'alice'), "
                         "('bob', 'n2', 'carol'), ('db', 'n2', 'alice')"));
    admin_ = User("root", "admin");
    alice_ = User("alice", "user");
    bob_ = User("bob", "user");
    // Cancellation is captured here instead of being run, so tests can check which task ids were
    // cancelled.
    SetRunners([this](int64_t id) {
      cancelled_.push_back(id);
      return base::Ok();
    });
    // Queued tasks are stored through the test helper, so they get real ids, and are recorded only
    // when storing succeeds.
    submitter_.emplace([this](const tasks::AddTaskRequest& t) {
      auto stored = services::testing::StoreTask(t);
      if (stored) queued_.push_back(t);
      return stored;
    });
    // Default df answer of 107374182400 bytes (100 GiB), so disk checks pass unless a case
    // overrides it.
    nodes_.OnAt("", "df -B1", 0, std::string("  107374182400\n"));
  }
  void TearDown() override {
    // The runner and the submitter both capture this fixture, so they are cleared before it is
    // destroyed.
    SetRunners(nullptr);
    submitter_.reset();
  }

  // Inserts an already uploaded image row; the task id defaults to 0, the value rows not tied to a
  // download hold.
  int64_t ISO(const std::string& file, const std::string& node, const std::string& owner, int64_t size,
              int64_t task = 0) {
    auto id = db::Insert("isos", {{"filename", file},
                                  {"node", node},
                                  {"owner", owner},
                                  {"size", size},
                                  {"uploaded", 1},
                                  {"task_id", task}});
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // Renders every isos row as file@node/owner=size:task, joined by ";" and sorted by node,
  // filename and owner, so a test can compare the whole table as one string.
  std::string Rows() {
    auto rows = db::Query("SELECT filename, node, owner, size, task_id FROM isos ORDER BY node, filename, owner");
    std::string out;
    for (const auto& r : rows->rows)
      out += fmt::format("{}{}@{}/{}={}:{}", out.empty() ? "" : ";", r[0].Text(), r[1].Text(), r[2].Text(),
                         r[3].Int(), r[4].Int());
    return out;
  }

  services::testing::FakeNodes nodes_;
  std::vector<tasks::AddTaskRequest> queued_;
  std::vector<int64_t> cancelled_;
  models::User admin_, alice_, bob_;
  std::optional<services::testing::ScopedTaskSubmitter> submitter_;
};

// Access comes from VM rows: owning a VM on a node counts, and so does being a VM's username
// there. An admin reaches any node, even the unknown n9, yet the admin's list holds only installed
// nodes.
TEST_F(Library, Access) {
  EXPECT_TRUE(CanAccessServer(alice_, "n1"));  // owns a VM there
  EXPECT_TRUE(CanAccessServer(bob_, "n2"));    // is a VM there
  EXPECT_FALSE(CanAccessServer(bob_, "n1"));
  EXPECT_TRUE(CanAccessServer(admin_, "n9"));
  EXPECT_EQ(*ListAccessibleNodes(alice_), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(*ListAccessibleNodes(bob_), std::vector<std::string>{"n2"});
  EXPECT_EQ(*ListAccessibleNodes(admin_), (std::vector<std::string>{"n1", "n2"}));  // n3 is not installed
}

// alice's quota on n2 is 5000 and her old.iso holds 1000, so 4000 is left, and that number ends
// the script; carol's image does not reduce it. The remote size of 1234 fits, so the download is
// queued after exactly two probes.
TEST_F(Library, DownloadQueuesTheAgentWithTheQuotaLeft) {
  ISO("old.iso", "n2", "alice", 1000);
  ISO("other.iso", "n2", "carol", 999999);  // another account's images do not count
  ASSERT_TRUE(db::Exec("INSERT INTO iso_quotas (username, node, quota_bytes) VALUES ('alice', 'n2', 5000)"));
  nodes_.OnAt("n2", "curl -sI", 0, std::string("1234\n"));
  // The URL holds a space, query characters and single quotes, to check shell quoting in both the
  // probe and the script.
  const std::string url = "https://example.test/a b?x=1&y='2'";
  auto t = Download(alice_, "n2", url, "new.iso");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Description, "ISO Download: new.iso");
  ASSERT_EQ(queued_.size(), 1u);
  EXPECT_EQ(queued_[0].Server, "n2");
  EXPECT_EQ(queued_[0].Owner, "alice");
  EXPECT_EQ(queued_[0].Admin, "alice");
  EXPECT_EQ(queued_[0].Type, "server");
  EXPECT_EQ(queued_[0].Blocker, "Downloading");  // the download's stage ends at 100%
  EXPECT_EQ(queued_[0].BlockPct, 100);
  // Shell single-quoting: each ' inside the URL becomes '"'"', so the whole URL stays one
  // argument.
  const std::string q = R"('https://example.test/a b?x=1&y='"'"'2'"'"'')";
  EXPECT_EQ(queued_[0].Script, "mkdir -p '/srv/my iso/alice'; echo Downloading: " + q + "; /usr/bin/vm download " +
                                   q + " '/srv/my iso/alice/new.iso' 4000");
  // The new row starts at size 0 and carries the queued task's id.
  EXPECT_EQ(Rows(),
            "new.iso@n2/alice=0:" + std::to_string(t->ID) + ";old.iso@n2/alice=1000:0;other.iso@n2/carol=999999:0");
  auto cmds = nodes_.Sent();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "n2: curl -sI -L --max-time 10 " + q +
                         " | grep -i '^content-length:' | tail -1 | awk '{print $2}' | tr -d '\\r'");
  EXPECT_EQ(cmds[1], "n2: df -B1 --output=avail '/srv/my iso' 2>/dev/null | tail -1 | tr -d ' '");
}

// Each case must fail with its sentinel and queue nothing. The rows inserted first drive the
// duplicate cases, and the quota rows give alice 100 bytes and bob 0 on n2.
TEST_F(Library, DownloadRefusals) {
  ISO("mine.iso", "n1", "alice", 10);
  ISO("theirs.iso", "n1", "web", 10);
  ASSERT_TRUE(db::Exec("INSERT INTO iso_quotas (username, node, quota_bytes) VALUES ('alice', 'n2', 100)"));
  ASSERT_TRUE(db::Exec("INSERT INTO iso_quotas (username, node, quota_bytes) VALUES ('bob', 'n2', 0)"));
  struct Case {
    models::User* user;
    std::string node, url, file;
    std::function<void()> setup;
    const base::Sentinel* want;
    std::string message;  // exact, when given
  } cases[] = {
      {&alice_, "", "http://x/a.iso", "a.iso", nullptr, &ErrNodeRequired, ""},
      {&bob_, "n1", "http://x/a.iso", "a.iso", nullptr, &ErrAccessDenied, ""},
      {&alice_, "n1", "HTTP://x/a.iso", "a.iso", nullptr, &ErrInvalidURL, ""},
      {&alice_, "n1", "ftp://x/a.iso", "a.iso", nullptr, &ErrInvalidURL, ""},
      {&alice_, "n1", "http://x/" + std::string(1992, 'a'), "a.iso", nullptr, &ErrInvalidURL, ""},
      {&alice_, "n1", "http://x/a", "a b.iso", nullptr, &ErrInvalidFilename, ""},
      {&alice_, "n1", "http://x/a", "mine.iso", nullptr, &ErrYouHaveISO, ""},
      {&alice_, "n1", "http://x/a", "theirs.iso", nullptr, &ErrISOExists,
       "An ISO with this filename already exists on this server (owned by web)"},
      {&admin_, "n9", "http://x/a", "a.iso", nullptr, &ErrNodeNotFound, ""},
      {&bob_, "n2", "http://x/a", "a.iso", nullptr, &ErrQuotaExceeded, ""},
      {&alice_, "n2", "http://x/a", "a.iso", [this] { nodes_.OnAt("n2", "curl", 0, std::string("2048\n")); },
       &ErrFileTooLarge, "File size exceeds available quota: file 2.0 KB exceeds quota 100 B"},
      {&alice_, "n1", "http://x/a", "a.iso",
       [this] {
         // 3221225472 bytes is 3.0 GB and df reports 1073741824 bytes (1.0 GB), so the disk check
         // fails and both sizes appear formatted in the message.
         nodes_.OnAt("n1", "curl", 0, std::string("3221225472"));
         nodes_.OnAt("n1", "df", 0, std::string("1073741824"));
       },
       &ErrNoDiskSpace, "Insufficient disk space on server: need 3.0 GB, have 1.0 GB"},
      // Without a remote size the quota left is what must fit.
      {&alice_, "n1", "http://x/a", "a.iso",
       [this] {
         // df reports 1024 bytes (1.0 KB), far below the 5.0 GB that must fit.
         nodes_.OnAt("n1", "curl", 0, std::string(""));
         nodes_.OnAt("n1", "df", 0, std::string("1024"));
       },
       &ErrNoDiskSpace, "Insufficient disk space on server: need 5.0 GB, have 1.0 KB"},
  };
  for (const auto& c : cases) {
    // A setup changes the shared fakes and is not undone, so later cases see earlier answers
    // unless they override them.
    if (c.setup) c.setup();
    auto t = Download(*c.user, c.node, c.url, c.file);
    ASSERT_FALSE(t) << c.node << " " << c.url.substr(0, 20) << " " << c.file;
    EXPECT_TRUE(base::Is(t.error(), *c.want)) << c.file << ": " << t.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(t.error().message(), c.message);
    }
  }
  EXPECT_TRUE(queued_.empty());
  // Only the two rows inserted at the start remain, so no refusal wrote a row.
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM isos").value_or(-1), 2);
}

// A failing curl probe or non-numeric df output drops that check only. The download is still
// queued, and since no images exist the script ends with the whole quota, 5368709120.
TEST_F(Library, ProbesThatFailOnlyLoseTheirCheck) {
  nodes_.BrokenAt("n1", "curl", "ssh: connection refused");
  nodes_.OnAt("n1", "df", 0, std::string("no such file"));
  auto t = Download(alice_, "n1", "http://x/a.iso", "a.iso");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(queued_.back().Script.ends_with(" 5368709120")) << queued_.back().Script;

  // Called directly, the probes do report errors. An SSH failure is wrapped with the node name,
  // and df output that is only whitespace is an error of its own.
  EXPECT_EQ(GetRemoteFileSize("n1", "http://x").error().message(), "SSH error for n1: ssh: connection refused");
  EXPECT_FALSE(GetServerFreeDiskSpace("n1", "/x"));
  nodes_.OnAt("n1", "df", 0, std::string("  \n"));
  EXPECT_EQ(GetServerFreeDiskSpace("n1", "/x").error().message(), "could not determine free space");
}

// Task 70 is in progress and 71 is complete; the three rows are a running download, a finished one
// and an upload with no task.
TEST_F(Library, DeleteAndCancel) {
  ASSERT_TRUE(db::Exec("INSERT INTO tasks (id, description, status) VALUES (70, 'x', 'In Progress'), "
                       "(71, 'x', 'Complete')"));
  const int64_t running = ISO("run.iso", "n2", "alice", 0, 70);
  const int64_t finished = ISO("fin.iso", "n2", "alice", 0, 71);
  const int64_t done = ISO("done.iso", "n2", "alice", 5);
  struct Refusal {
    models::User* user;
    int64_t id;
    const base::Sentinel* want;
  } refusals[] = {{&alice_, 0, &ErrInvalidID}, {&alice_, 99999, &ErrISONotFound}, {&bob_, done, &ErrAccessDenied}};
  // Each refusal holds for both Delete and CancelDownload: id 0 is invalid, 99999 does not exist,
  // and bob can reach n2 but does not own the image. None of them sends a command to a node.
  for (const auto& r : refusals) {
    EXPECT_TRUE(base::Is(Delete(*r.user, r.id).error(), *r.want)) << r.id;
    EXPECT_TRUE(base::Is(CancelDownload(*r.user, r.id).error(), *r.want)) << r.id;
  }
  EXPECT_TRUE(nodes_.Sent().empty());

  // Delete removes the file under the node's ISO directory with rm -f, ignoring any failure of
  // that command, and the row goes too.
  EXPECT_EQ(Delete(alice_, done).value_or(""), "deleted");
  EXPECT_EQ(nodes_.Sent(), std::vector<std::string>{"n2: rm -f '/srv/my iso/alice/done.iso' 2>/dev/null; true"});
  // An admin may cancel another account's download, and cancelling an already complete task still
  // answers "cancelled".
  EXPECT_EQ(CancelDownload(admin_, running).value_or(""), "cancelled");
  EXPECT_EQ(CancelDownload(alice_, finished).value_or(""), "cancelled");
  EXPECT_EQ(cancelled_, std::vector<int64_t>{70}) << "only a task still under way is cancelled";
  EXPECT_EQ(Rows(), "");
}

// alice's n1 listing keeps kept.iso, adds new.iso and skips the "total" and non-numeric lines; the
// later new.iso line (200) wins. shared.iso belongs to web, so web's row takes size 300 and alice
// gets no second row. gone.iso is removed, which gives 3 synced and 1 removed, and n2's row is
// untouched.
TEST_F(Library, RescanBringsRowsInLineWithFiles) {
  ISO("gone.iso", "n1", "alice", 7);
  ISO("kept.iso", "n1", "alice", 7);
  ISO("shared.iso", "n1", "web", 7);
  ISO("elsewhere.iso", "n2", "alice", 7);
  nodes_.OnAt("n1", "ls -la", 0,
              std::string("4096 /var/lib/tavrinx/iso/alice/kept.iso\n"
                          "  100 /var/lib/tavrinx/iso/alice/new.iso  \n"
                          "total 12\n"
                          "x /var/lib/tavrinx/iso/alice/bad.iso\n"
                          "200 /var/lib/tavrinx/iso/alice/new.iso\n"
                          "300 /var/lib/tavrinx/iso/alice/shared.iso\n"));
  auto r = Refresh(alice_, "n1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->synced, 3);
  EXPECT_EQ(r->removed, 1);
  EXPECT_EQ(r->status, "ok");
  EXPECT_EQ(r->message, "");
  EXPECT_EQ(Rows(),
            "kept.iso@n1/alice=4096:0;new.iso@n1/alice=200:0;shared.iso@n1/web=300:0;"
            "elsewhere.iso@n2/alice=7:0");
  // n1 has no iso_path, so the listing reads the account's folder under the default directory.
  EXPECT_EQ(nodes_.Sent().back(),
            "n1: ls -la /var/lib/tavrinx/iso/alice/*.iso 2>/dev/null | awk '{print $5, $9}' || true");

  // An empty folder forgets every image of the account there.
  nodes_.OnAt("n1", "ls -la", 0, std::string(""));
  // With the folder empty, kept.iso and new.iso go, while shared.iso stays because it is web's
  // row.
  r = Refresh(alice_, "n1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->synced, 0);
  EXPECT_EQ(r->removed, 2);
  // A node that cannot be asked changes nothing.
  nodes_.BrokenAt("n2", "ls -la", "ssh: timeout");
  // A broken node reports no images yet removes nothing, so elsewhere.iso survives.
  r = Refresh(alice_, "n2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "No ISOs found");
  EXPECT_EQ(Rows(), "shared.iso@n1/web=300:0;elsewhere.iso@n2/alice=7:0");
  EXPECT_TRUE(base::Is(Refresh(bob_, "n1").error(), ErrAccessDenied));
}

// Without a node, Refresh covers every node alice can reach, n1 and n2, and sums 1 + 2 synced
// images. An account with no VMs gets ErrNoServers.
TEST_F(Library, RefreshOfAllNodes) {
  nodes_.OnAt("n1", "ls -la", 0, std::string("10 /a/x.iso\n"));
  nodes_.OnAt("n2", "ls -la", 0, std::string("20 /a/y.iso\n30 /a/z.iso\n"));
  auto r = Refresh(alice_, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->synced, 3);
  EXPECT_EQ(r->message, "Refreshed 2 node(s)");

  models::User nobody = User("nobody", "user");
  EXPECT_TRUE(base::Is(Refresh(nobody, "").error(), ErrNoServers));
}

}  // namespace
}  // namespace isoops
