/*
 * Runs one monitor thread per installed node and adds or removes monitors through two bounded
 * hostname queues that a single loop thread drains. Start revives nodes registered while the panel
 * was down, starts a monitor for each installed node, then starts the loop; AddServer and
 * DelServer feed that loop from any thread, and Stop cancels the loop and every monitor. Each
 * monitor loads its node's row, waits for the SSH connection, checks the host key, then runs each
 * named job on its own thread until one ends and stops the rest. When the daily-restart job ends,
 * the node is queued for removal and then addition, so the loop builds a fresh monitor.
 */
#include "panel/services/node/manager/servermgr.h"

#include <boost/json/parse.hpp>

#include "panel/db/db.h"
#include "panel/services/node/monitor/cells.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"

namespace servermgr {
namespace {

using servermon::CellInt;
using servermon::CellText;

int64_t JSONInt(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}

std::string JSONText(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string().c_str()) : std::string();
}

// Empty text, bad JSON or a JSON value other than an object all give none, and callers then keep
// the server's defaults.
std::optional<boost::json::object> ParseObject(const std::string& text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

}  // namespace

Manager::Manager(Options options) : options_(std::move(options)) {}

Manager::~Manager() {
  Stop();
  // Assigning an empty jthread joins the loop thread, which returns once Stop has requested stop_.
  loop_ = {};
  std::lock_guard lock(threads_mu_);
  threads_.clear();  // joins every monitor
}

// Never freed, so no destructor joins monitor threads at process exit.
Manager& GetManager() {
  static Manager* m = new Manager();  // monitors may run during exit
  return *m;
}

sshpool::Pool& Manager::Pool() { return options_.pool ? *options_.pool : sshpool::GetPool(); }

base::Status Manager::Start() {
  {
    std::unique_lock lock(mu_);
    // A manager that has been stopped never starts again, and a second Start is a no-op.
    if (running_ || stopped_) return base::Ok();
    running_ = true;
  }
  // A node registered while the panel was down starts its life now.
  if (auto r = db::Exec("UPDATE nodes SET installed = ? WHERE installed = 1", base::UnixNow()); !r)
    base::Logf("Server Manager: installed=1 recovery update failed: {}", r.error().message());
  // Installed values above 1 are start times, so the oldest installed nodes get their monitors
  // first.
  auto rows = db::Query("SELECT hostname FROM nodes WHERE installed > 0 ORDER BY installed ASC");
  if (!rows) return base::Fail(rows.error().Wrap("failed to load servers"));
  for (const auto& row : rows->rows)
    if (row[0].kind() == db::Value::Kind::kText) StartMonitor(row[0].Text());
  // The loop watches stop_, which Stop requests, not the jthread's own token.
  loop_ = std::jthread([this](std::stop_token) { Loop(stop_.get_token()); });
  return base::Ok();
}

void Manager::Stop() {
  std::vector<std::string> names;
  {
    std::unique_lock lock(mu_);
    // Only the first Stop after Start does anything; monitors are stopped after the lock is
    // released, since StopMonitor takes mu_ itself.
    if (!running_) return;
    running_ = false;
    stopped_ = true;
    stop_.request_stop();
    for (const auto& [name, _] : servers_) names.push_back(name);
  }
  q_ready_.notify_all();
  for (const auto& name : names) StopMonitor(name);
  base::LogLine("Server Manager: Stopped");
}

void Manager::Put(std::deque<std::string>& q, const std::string& hostname) {
  std::unique_lock lock(q_mu_);
  // Blocks the caller while this queue holds kQueueCapacity names, until the loop takes one.
  q_room_.wait(lock, [&] { return q.size() < kQueueCapacity; });
  q.push_back(hostname);
  q_ready_.notify_all();
}

void Manager::AddServer(const std::string& hostname) { Put(add_server_ch_, hostname); }
void Manager::DelServer(const std::string& hostname) { Put(del_server_ch_, hostname); }

std::vector<std::string> Manager::Monitored() {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : servers_) out.push_back(name);
  return out;
}

void Manager::Loop(std::stop_token stop) {
  while (true) {
    std::string name;
    bool remove = false;
    {
      std::unique_lock lock(q_mu_);
      // The wait also ends when stop_ is requested, so a stop with both queues empty ends the loop
      // at once.
      q_ready_.wait(lock, stop, [&] { return !del_server_ch_.empty() || !add_server_ch_.empty(); });
      if (stop.stop_requested()) return;
      // Removals are served before additions, so a restart's removal runs before its addition even
      // when both are queued.
      remove = !del_server_ch_.empty();
      auto& q = remove ? del_server_ch_ : add_server_ch_;
      name = std::move(q.front());
      q.pop_front();
      q_room_.notify_all();
    }
    // The queue lock is already released, so callers of Put are not held up while a monitor stops
    // or starts.
    if (remove) {
      StopMonitor(name);
    } else if (FindServerByHostname(name)) {
      // A node registered while the panel runs starts its life here, as
      // one registered while it was down does at Start.
      if (auto r =
              db::Exec("UPDATE nodes SET installed = ? WHERE hostname = ? AND installed = 1", base::UnixNow(), name);
          !r)
        base::Logf("Server Manager: installed=1 update for {} failed: {}", name, r.error().message());
      StartMonitor(name);
    }
  }
}

bool Manager::FindServerByHostname(const std::string& hostname) {
  auto rows = db::Query("SELECT EXISTS(SELECT 1 FROM nodes WHERE hostname = ?)", hostname);
  // A database error counts as no such node, so the addition is dropped.
  return rows && !rows->rows.empty() && CellInt(rows->rows[0][0]) != 0;
}

void Manager::StartMonitor(const std::string& hostname) {
  std::unique_lock lock(mu_);
  // A node already monitored keeps its monitor; on SSH failure no instance is recorded, so a later
  // AddServer can try again.
  if (servers_.contains(hostname)) return;
  if (auto st = Pool().StartConnection(hostname); !st) {
    base::Logf("Server Manager: Failed to start SSH for {}: {}", hostname, st.error().message());
    return;
  }
  Instance& inst = servers_[hostname];
  inst.hostname = hostname;
  inst.lastRestart = base::UnixNow();
  std::stop_token token = inst.cancel.get_token();
  std::lock_guard tl(threads_mu_);
  // Threads whose monitor has returned are dropped here; their joins return at once, keeping
  // threads_ from growing with each restart.
  std::erase_if(threads_, [](auto& t) { return t.first->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.emplace_back(done, std::jthread([this, hostname, token, done] {
                          RunServerMonitor(hostname, token);
                          *done = true;
                        }));
}

// Only cancels; the monitor thread is left in threads_ to be pruned by a later StartMonitor or
// joined by the destructor.
void Manager::StopMonitor(const std::string& hostname) {
  std::stop_source cancel;
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(hostname);
    if (it == servers_.end()) return;
    cancel = it->second.cancel;
    servers_.erase(it);
  }
  base::Logf("Server Manager: Stopping server {}", hostname);
  cancel.request_stop();
  Pool().StopConnection(hostname);
}

std::unique_ptr<servermon::Server> Manager::LoadServerDetails(const std::string& hostname) {
  auto s = std::make_unique<servermon::Server>(hostname);
  auto rows = db::Query(
      "SELECT id, hostname, ip_address_public, node_type, auto_start, auto_backup, diskpaths, cpu_ghz, cpu_num, "
      "cpu_threads, cpu_sockets, interface_public, archive_path, s3_configured, backup_full_interval, portfwd, "
      "ssh_host_key, installed FROM nodes WHERE hostname = ?",
      hostname);
  if (!rows) {
    base::Logf("Server Manager: Database error for {}: {}", hostname, rows.error().message());
    return nullptr;
  }
  if (rows->rows.empty()) {
    base::Logf("Server Manager: Server {} does not exist", hostname);
    return nullptr;
  }
  // The indexes below follow the column order of the query above.
  const auto& r = rows->rows[0];
  s->Id = CellText(r[0]);
  s->Hostname = CellText(r[1]);
  s->IPAddressPublic = CellText(r[2]);
  s->NodeType = CellText(r[3]);
  s->AutoStartJSON = CellText(r[4]);
  s->AutoBackupJSON = CellText(r[5]);
  s->DiskPaths = CellText(r[6]);
  s->CPUGhz = CellText(r[7]);
  s->CPUnum = CellText(r[8]);
  s->CPUthreads = CellText(r[9]);
  s->CPUSockets = CellText(r[10]);
  s->InterfacePublic = CellText(r[11]);
  s->ArchivePath = CellText(r[12]);
  s->S3Configured = static_cast<int>(CellInt(r[13]));
  s->BackupFullInterval = static_cast<int>(CellInt(r[14]));
  s->PortFwd = CellInt(r[15]) != 0;
  s->SSHHostKey = CellText(r[16]);
  s->Installed = CellInt(r[17]);
  // Values 0 and 1 mean not yet installed or not yet started, so no monitor runs for such a node.
  if (s->Installed <= 1) {
    base::Logf("Server Manager: Server {} is not fully installed", hostname);
    return nullptr;
  }
  // Keys missing from the stored JSON read as 0 or empty text.
  if (auto o = ParseObject(s->AutoStartJSON))
    s->SetAutoStart({static_cast<int>(JSONInt(*o, "enabled")), static_cast<int>(JSONInt(*o, "wait"))});
  if (auto o = ParseObject(s->AutoBackupJSON))
    s->autoBackup = {JSONInt(*o, "enabled"),
                     JSONText(*o, "last"),
                     JSONText(*o, "type"),
                     static_cast<int>(JSONInt(*o, "every")),
                     static_cast<int>(JSONInt(*o, "expiry")),
                     JSONInt(*o, "started"),
                     JSONInt(*o, "complete")};
  s->timing = options_.timing;
  return s;
}

void Manager::CheckHostKey(servermon::Server& s) {
  std::string fingerprint = Pool().GetHostKeyFingerprint(s.Hostname);
  // With no fingerprint from the pool nothing is stored and the init flag is left as it was.
  if (fingerprint.empty()) return;
  if (s.SSHHostKey.empty()) {
    base::Logf("Server Manager: First connection to {}, storing SSH host key", s.Hostname);
  } else if (s.SSHHostKey == fingerprint) {
    base::Logf("Server Manager: SSH host key unchanged for {}, skipping init", s.Hostname);
    s.SetNeedsInit(false);
    return;
  } else {
    base::Logf("Server Manager: SSH host key changed for {} (server reinstalled)", s.Hostname);
  }
  (void)db::Exec("UPDATE nodes SET ssh_host_key = ? WHERE hostname = ?", fingerprint, s.Hostname);
  s.SSHHostKey = fingerprint;
  s.SetNeedsInit(true);
}

void Manager::RunServerMonitor(const std::string& hostname, std::stop_token stop) {
  // A monitor that gave up waiting for SSH starts over after a pause (its
  // node may be down or not yet trusted), so the node's work resumes once
  // it answers, with no panel restart.
  while (MonitorOnce(hostname, stop)) {
    // MonitorOnce returns true only after an SSH timeout; a stop during the pause ends the
    // monitor.
    if (!servermon::SleepFor(options_.ssh_retry, stop)) return;
    (void)Pool().StartConnection(hostname);  // the last attempt's thread may have ended
  }
}

bool Manager::MonitorOnce(const std::string& hostname, std::stop_token stop) {
  auto server = LoadServerDetails(hostname);
  if (!server) {
    base::Logf("Server Manager: Server {} not found in database", hostname);
    // The monitor removes its own instance, so a later AddServer can start it again.
    StopMonitor(hostname);
    return false;
  }
  // The wait lasts at most ssh_wait_tries times ssh_wait_step, for example 10 tries of 2 seconds
  // give 20 seconds, and ends early on stop.
  for (int i = 0; i < options_.ssh_wait_tries && !Pool().IsConnected(hostname); ++i)
    if (!servermon::SleepFor(options_.ssh_wait_step, stop)) return false;
  if (!Pool().IsConnected(hostname)) {
    base::Logf("Server Manager: SSH connection timeout for {}", hostname);
    return true;
  }
  CheckHostKey(*server);
  server->PopulateServerInfo();

  std::map<std::string, std::stop_source> jobs;
  std::atomic<int> running{0};
  std::vector<std::jthread> threads;
  for (const auto& name : servermon::Server::JobNames()) {
    std::stop_source job;
    jobs[name] = job;
    ++running;
    // Each job has its own stop source so all the ones still running can be stopped together; the
    // threads use server and running by reference, so they must be joined before this function
    // returns.
    threads.emplace_back([&, name, token = job.get_token()] {
      if (!server->RunJob(name, token)) base::Logf("Server Manager: Method {} not found", name);
      --running;
    });
  }
  auto& ended = server->GetShutdownNotify();
  bool restart = false;
  while (!jobs.empty() && !stop.stop_requested()) {
    // Wakes at least once a second to check stop, which leaves the wait with no name.
    auto name = ended.ReceiveFor(std::chrono::seconds(1), stop);
    if (!name) continue;
    // One-shot jobs, and jobs with nothing to do on this node, end alone.
    if (name->starts_with("Init") || server->JobNotApplicable(*name)) {
      jobs.erase(*name);
      continue;
    }
    // Any other job that ends breaks the wait, and every remaining job is then stopped.
    if (*name == "RestartDaily")
      restart = true;
    else
      base::Logf("Server Manager: {}() for {} exited unexpectedly", *name, hostname);
    break;
  }
  for (auto& [_, job] : jobs) job.request_stop();
  // Jobs queue their names as they end; keep taking them so none waits on
  // a full queue while the monitor waits for it.
  while (running > 0)
    if (!ended.ReceiveFor(std::chrono::milliseconds(50))) continue;
  while (ended.TryReceive()) {
  }
  // Joins every job thread before the log line and before server is destroyed.
  threads.clear();
  base::Logf("Server Manager: Server {} monitor stopped", hostname);

  // The restart goes through the loop: the removal stops the instance and its SSH connection, and
  // the addition opens both again with a new monitor thread.
  if (restart) {
    DelServer(hostname);
    AddServer(hostname);
  }
  return false;
}

}  // namespace servermgr
