// Throughput and memory of the task runner, and many tasks at once on one
// node. Runs the real engine against a private sshd (tests/harness) and a
// real SQLite database in a temporary folder.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "panel/db/db.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/checkout.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The same key seals the node's SSH private key before it goes into the nodes table and opens it
// again in the manager's decrypt_key callback, so the runner can only log in to the node if both
// uses see the same string.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The process's peak resident set (VmHWM) in KiB. atol starts just past the 6-character label,
// skips the whitespace and stops at " kB", so "VmHWM:\t  81234 kB" gives 81234. It answers -1 when
// the file cannot be read or the label is absent.
long PeakRSSKiB() {
  auto s = base::ReadFile("/proc/self/status");
  if (!s) return -1;
  auto pos = s->find("VmHWM:");
  return pos == std::string::npos ? -1 : std::atol(s->c_str() + pos + 6);
}
// The current resident set (VmRSS) in KiB, parsed the same way as the peak.
long RSSKiB() {
  auto s = base::ReadFile("/proc/self/status");
  if (!s) return -1;
  auto pos = s->find("VmRSS:");
  return pos == std::string::npos ? -1 : std::atol(s->c_str() + pos + 6);
}

// Polls every 5 ms for up to 600 s until the manager no longer holds the task, then reads the
// task's final status from its row, or "?" when no row is found. It answers false only on timeout,
// and then leaves status as it was.
bool WaitEnd(tasks::Manager& m, int64_t id, std::string& status) {
  auto deadline = Clock::now() + 600s;
  while (Clock::now() < deadline) {
    if (!m.GetTask(id)) {
      auto r = db::Query("SELECT status FROM tasks WHERE id = ?", id);
      status = r && !r->rows.empty() ? r->rows[0][0].Text() : "?";
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

// The optional arguments are the number of output lines (default 200000) and the number of
// concurrent tasks (default 50).
int main(int argc, char** argv) {
  // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
  // pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  int count = argc > 2 ? std::atoi(argv[2]) : 50;

  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/tasks_bench.XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::string db_path = (dir / "panel.db").string();
  (void)base::WriteFileAtomic((dir / "config.ini").string(),
                              fmt::format("db_path = {}\ndomain = panel.test\n", db_path), 0600);
  dbupdate::Options uo;
  uo.config_path = (dir / "config.ini").string();
  uo.schema_path = support::SourcePath("panel/files/db_postgres.sql");
  FILE* devnull = std::fopen("/dev/null", "w");
  uo.out = devnull;
  // The schema is created in the SQLite file that config.ini names, and then the process connects
  // to that same file.
  if (auto st = dbupdate::Run(uo); !st) {
    fmt::print(stderr, "schema: {}\n", st.error().message());
    return 1;
  }
  if (auto st = db::Connect("sqlite", db_path); !st) return 1;

  harness::TestNode node;
  if (auto st = node.Start(); !st) {
    fmt::print(stderr, "node: {}\n", st.error().message());
    return 1;
  }
  auto sealed = services::Encrypt(node.PrivateKeyPEM(), kKey);
  (void)db::Exec(
      "INSERT INTO nodes (hostname, ssh_user, ip_address_public, ssh_port, ssh_privatekey) VALUES (?, ?, ?, ?, ?)",
      "node1", node.User(), node.Address(), std::to_string(node.Port()), *sealed);

  // Each task's output log is written under log_dir, in a file named by the task id, as the
  // file_size call below expects.
  tasks::Options o;
  o.log_dir = (dir / "tasks").string();
  o.decrypt_key = [](const std::string& stored) -> base::Result<std::string> {
    return services::Decrypt(stored, kKey);
  };
  tasks::Manager m(o);
  // Counts task_output events broadcast for a "task_" filter, which is the number of output
  // batches that reached the watcher.
  std::atomic<long> watched{0};
  m.SetBroadcast(
      [&](const std::string& event, const boost::json::value&, const std::string& filter, const acl::EventSubject&) {
        if (event == "task_output" && filter.starts_with("task_")) watched.fetch_add(1);
      });
  (void)m.Start();

  // Reference: the same output over a bare SSH command.
  std::string gen = fmt::format("seq -f 'output line number %g of the benchmark' 1 {}", lines);
  {
    ssh::Config c;
    c.host = node.Address();
    c.port = std::to_string(node.Port());
    c.user = node.User();
    c.key = *ssh::PrivateKey::Parse(node.PrivateKeyPEM());
    // Accepts whatever host key the test node presents, since its key is generated when the node
    // starts.
    c.host_key_callback = [](auto&, auto&, auto&) { return base::Ok(); };
    auto cl = ssh::Client::Dial(c);
    auto s = (*cl)->NewSession();
    auto t0 = Clock::now();
    (void)(*s)->Start(gen);
    auto out = (*s)->Collect(Clock::now() + 600s);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Counts lines as newline characters in the collected output, for comparison with the runner's
    // figure.
    long n = out ? static_cast<long>(std::count(out->out.begin(), out->out.end(), '\n')) : 0;
    fmt::print("reference (bare ssh read): {} lines in {:.2f} s = {:.0f} lines/s\n", n, secs, n / secs);
    (*cl)->Close();
  }

  // Sampled before the big task, so that the memory line shows how much one large-output task
  // adds.
  long rss_before = RSSKiB();
  tasks::AddTaskRequest req;
  req.Script = gen;
  req.Desc = "Bench output";
  req.Owner = "bench";
  req.Admin = "admin";
  req.Status = tasks::kScheduled;
  req.Type = "server";
  req.Server = "node1";
  auto t0 = Clock::now();
  auto r = m.CreateTask(req);
  if (!r) return 1;
  m.WatchTask(tasks::SSEWatcher{r->ID, "sess", "admin", "admin", "admin"});
  std::string status;
  WaitEnd(m, r->ID, status);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto logsize = std::filesystem::file_size(dir / "tasks" / std::to_string(r->ID));
  fmt::print("runner: {} lines in {:.2f} s = {:.0f} lines/s (status {}, {} lines to the watcher, log {} bytes)\n",
             lines, secs, lines / secs, status, watched.load(), logsize);
  fmt::print("memory: RSS before {} KiB, after {} KiB, peak {} KiB\n", rss_before, RSSKiB(), PeakRSSKiB());

  // Many tasks at once.
  std::vector<int64_t> ids(count, -1);
  // One thread per task creates the tasks concurrently. Each thread writes only its own slot in
  // ids, and a slot stays -1 when CreateTask fails.
  std::vector<std::thread> creators;
  auto t1 = Clock::now();
  for (int i = 0; i < count; ++i)
    creators.emplace_back([&, i] {
      // The copy keeps the type, server and status of the first request, and gives each task its
      // own script and owner.
      tasks::AddTaskRequest q = req;
      q.Script = fmt::format("sleep 1; echo task {} Complete", i);
      q.Owner = fmt::format("owner{}", i);
      auto rr = m.CreateTask(q);
      if (rr) ids[i] = rr->ID;
    });
  for (auto& c : creators) c.join();
  int complete = 0;
  std::map<std::string, int> other;
  for (auto id : ids) {
    // Tasks that were never created or did not end within 600 s are tallied together, apart from
    // any final status.
    if (id < 0 || !WaitEnd(m, id, status)) {
      other["not created or stuck"]++;
      continue;
    }
    if (status == tasks::kComplete)
      ++complete;
    else
      other[status]++;
  }
  // The time covers both creation and waiting. Since each task sleeps 1 s, 50 tasks run one after
  // another would need at least 50 s, so a figure near 1 s means they overlapped.
  double secs2 = std::chrono::duration<double>(Clock::now() - t1).count();
  fmt::print("{} tasks at once on one node: {} Complete in {:.2f} s (each sleeps 1 s)", count, complete, secs2);
  for (auto& [k, v] : other) fmt::print(", {} {}", v, k);
  fmt::print("\n");

  m.Stop();
  node.Stop();
  std::filesystem::remove_all(dir);
  // The exit code is 0 only when every task ended Complete.
  return complete == count ? 0 : 1;
}
