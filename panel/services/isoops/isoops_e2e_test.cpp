// An image downloaded onto a fake node (tests/harness) by the real node
// agent, from an HTTP server on the test's end of the node's link, through
// the panel's task engine: it arrives whole within the account's quota,
// and the next one, larger than what is left, is refused before anything
// is queued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/isoops/isoops.h"
#include "panel/services/secrets.h"
#include "panel/services/task_submitter_test.h"
#include "panel/services/tasks/hooks.h"
#include "panel/services/tasks/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace isoops {
namespace {

using namespace std::chrono_literals;

// Installs the database schema once before the test runs.
auto* env = ::testing::AddGlobalTestEnvironment(new dbupdate::testing::InstallEnvironment);

// Python's file server over one folder, on a free port of address; port()
// is 0 when it did not come up. Ends with the object.
class FileServer {
 public:
  // The child points its stdout into the pipe and execs Python, which binds port 0 so the system
  // chooses a free port and prints that port as its first line. The parent reads that line to
  // learn the port.
  FileServer(const std::string& address, const std::string& dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string script =
          "import functools, http.server, sys\n"
          "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])\n"
          "s = http.server.ThreadingHTTPServer((sys.argv[1], 0), h)\n"
          "print(s.server_address[1], flush=True)\n"
          "s.serve_forever()\n";
      ::execlp("python3", "python3", "-c", script.c_str(), address.c_str(), dir.c_str(), nullptr);
      // If exec fails, the child exits, fgets below reaches end of file, and the port stays 0.
      std::_Exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64];
    if (f && std::fgets(line, sizeof line, f)) port_ = std::atoi(line);
    if (f) std::fclose(f);
  }
  // SIGTERM stops the server and waitpid reaps it, so no process outlives the test.
  ~FileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Deterministic bytes that differ by seed, so a truncated or mixed-up copy fails the byte
// comparison later in the test.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 % 251);
  return s;
}

TEST(ISODownload, ArrivesWithinTheQuotaAndIsRefusedPastIt) {
  // own_network gives the node its own link, and HostAddress is the test's end of that link,
  // reachable from inside the node.
  harness::TestNode node({.own_network = true});
  ASSERT_TRUE(node.Start());
  // The real agent becomes /usr/bin/vm, which Download's script calls, and /srv/iso matches the
  // node row's iso_path.
  ASSERT_TRUE(std::filesystem::copy_file(support::BuildPath("agent/vm"), node.Dir() + "/vm"));
  auto prep = node.Shell("install -m 0755 " + node.Dir() + "/vm /usr/bin/vm && mkdir -p /srv/iso && echo ready");
  ASSERT_TRUE(prep && *prep == "ready\n") << (prep ? *prep : prep.error().message());

  support::TempDir files, logs;
  // 300000 fits the 1000000 quota and leaves 700000, which 800000 then exceeds.
  const std::string small = Bytes(300000, 'a'), large = Bytes(800000, 'b');
  files.Write("small.iso", small);
  files.Write("large.iso", large);
  FileServer http(node.HostAddress(), files.Path());
  ASSERT_GT(http.Port(), 0);
  const std::string base = "http://" + node.HostAddress() + ":" + std::to_string(http.Port()) + "/";

  for (const char* t : {"isos", "iso_quotas", "vm", "nodes", "tasks"})
    ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t)) << t;
  // The node's SSH key is stored encrypted in the nodes row.
  auto sealed = services::Encrypt(node.PrivateKeyPEM());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(db::Insert("nodes", {{"hostname", "node1"},
                                   {"ip_address_public", node.Address()},
                                   {"ssh_user", node.User()},
                                   {"ssh_port", node.Port()},
                                   {"ssh_privatekey", *sealed},
                                   {"iso_path", "/srv/iso"}}));
  // alice reaches node1 as the owner of this VM, which satisfies CanAccessServer.
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('web', 'node1', 'alice')"));
  ASSERT_TRUE(db::Exec("INSERT INTO iso_quotas (username, node, quota_bytes) VALUES ('alice', 'node1', 1000000)"));

  // Registers the completion hooks that fill in the row's size and clear its task.
  tasks::RegisterCompletionHooks();
  tasks::Options o;
  o.log_dir = logs.File("tasks");
  o.idle_pass = 200ms;
  tasks::Manager engine(o);
  ASSERT_TRUE(engine.Start());
  // The node's own answers, over SSH.
  services::testing::FakeNodes nodes;
  // Node commands, such as the size and free-space probes, run in the test node's shell and are
  // answered with exit status 0 and that shell's output.
  nodes.Respond("", [&](const services::testing::FakeNodes::Call& c) -> base::Result<sshpool::SSHResponse> {
    auto out = node.Shell(c.command);
    if (!out) return base::Fail(out.error());
    return services::testing::FakeNodes::Answer(0, *out);
  });
  // The cancel hook and task submission both go to this engine instead of the process's defaults.
  SetRunners([&](int64_t id) { return engine.CancelTask(id); });
  services::testing::ScopedTaskSubmitter submitter(
      [&](const tasks::AddTaskRequest& r) { return engine.CreateTask(r); });

  models::User alice;
  alice.Username = "alice";
  alice.Level = "user";
  auto t = Download(alice, "node1", base + "small.iso", "small.iso");
  ASSERT_TRUE(t) << t.error().message();
  // The hook has run once the row lost its task; the task's own end is
  // written after its hook.
  bool done = support::WaitUntil(
      [&] {
        auto task = db::Get<int64_t>("SELECT task_id FROM isos WHERE filename = 'small.iso'");
        auto status = db::Get<std::string>("SELECT status FROM tasks WHERE id = ?", t->ID).value_or("");
        // Done once the row's task id is gone or 0 and the task has left both Pending and In
        // Progress.
        return (!task || *task == 0) && status != "In Progress" && status != "Pending";
      },
      240s);
  auto log = base::ReadFile(logs.File("tasks") + "/" + std::to_string(t->ID));
  ASSERT_TRUE(done) << (log ? *log : "no log");
  EXPECT_EQ(db::Get<std::string>("SELECT status FROM tasks WHERE id = ?", t->ID).value_or(""), "Complete")
      << (log ? *log : "");
  // The hook set the size from the file that arrived; -1 would mean the row is missing.
  EXPECT_EQ(db::Get<int64_t>("SELECT size FROM isos WHERE filename = 'small.iso'").value_or(-1), 300000);
  auto copy = node.Shell("cat /srv/iso/alice/small.iso");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy == small) << "the file on the node differs from the served one";

  // 700000 bytes are left; the server states 800000.
  const int64_t tasks_before = db::Get<int64_t>("SELECT COUNT(*) FROM tasks").value_or(-1);
  auto refused = Download(alice, "node1", base + "large.iso", "large.iso");
  ASSERT_FALSE(refused);
  // 800000 / 1024 = 781.25, printed as 781.2 KB; 700000 / 1024 ≈ 683.59, printed as 683.6 KB.
  EXPECT_EQ(refused.error().message(), "File size exceeds available quota: file 781.2 KB exceeds quota 683.6 KB");
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM tasks").value_or(-1), tasks_before);
  // Neither a task nor a row was added; only small.iso's row remains.
  EXPECT_EQ(db::Get<int64_t>("SELECT COUNT(*) FROM isos").value_or(-1), 1);

  // Restores the default cancel hook before the engine the lambda captured is stopped and
  // destroyed.
  SetRunners(nullptr);
  engine.Stop();
}

}  // namespace
}  // namespace isoops
