// The node's jobs and their pacing. Every job, however it ends, queues its
// own name as its last act; the monitor decides what that end means.
#include <re2/re2.h>

#include <boost/json/object.hpp>
#include <cstdlib>
#include <map>
#include <set>

#include "panel/db/db.h"
#include "panel/services/node/monitor/cells.h"
#include "panel/services/node/monitor/server.h"
#include "panel/services/node/stats/serverstats.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace servermon {

// The same twelve names as the table in RunJob.
const std::vector<std::string>& Server::JobNames() {
  static const std::vector<std::string> kNames = {
      "InitDependencies", "InitInfo", "InitSSL",     "EnsureStatsToken", "NetTimeSync", "LoadAvg",
      "LvAllocStats",     "VMstatus", "AutoBackups", "RestartDaily",     "ServerStats", "SyncS3Backups",
  };
  return kNames;
}

// Looks up name's member function and runs it on the calling thread, passing the name so the job
// can give it to Ended. An unknown name runs nothing and returns false.
bool Server::RunJob(const std::string& name, std::stop_token stop) {
  using Job = void (Server::*)(const std::string&, std::stop_token);
  static const std::map<std::string, Job> kJobs = {
      {"InitDependencies", &Server::InitDependencies},
      {"InitInfo", &Server::InitInfo},
      {"InitSSL", &Server::InitSSL},
      {"EnsureStatsToken", &Server::EnsureStatsToken},
      {"NetTimeSync", &Server::NetTimeSync},
      {"LoadAvg", &Server::LoadAvg},
      {"LvAllocStats", &Server::LvAllocStats},
      {"VMstatus", &Server::VMstatus},
      {"AutoBackups", &Server::AutoBackups},
      {"RestartDaily", &Server::RestartDaily},
      {"ServerStats", &Server::ServerStats},
      {"SyncS3Backups", &Server::SyncS3Backups},
  };
  auto it = kJobs.find(name);
  if (it == kJobs.end()) return false;
  (this->*(it->second))(name, std::move(stop));
  return true;
}

// LvAllocStats applies only to qemu nodes, and SyncS3Backups only when S3Configured is 1. Every
// other name applies.
bool Server::JobNotApplicable(const std::string& name) const {
  return (name == "LvAllocStats" && NodeType != "qemu") || (name == "SyncS3Backups" && S3Configured != 1);
}

// When first is zero, the first pass runs at once unless a stop has already been requested.
// Otherwise the first pass waits for first. After each pass the loop sleeps interval and ends as
// soon as SleepFor returns false. The exit line is logged once, after the loop, and only when it
// is not empty.
void Server::Periodic(std::stop_token stop, std::chrono::milliseconds first, std::chrono::milliseconds interval,
                      const std::function<void()>& pass, const std::string& exit_line) {
  bool go = first.count() == 0 ? !stop.stop_requested() : SleepFor(first, stop);
  while (go) {
    pass();  // a pass that has started runs to its end
    go = SleepFor(interval, stop);
  }
  if (!exit_line.empty()) base::Logf("[{}] {}", Hostname, exit_line);
}

void Server::NetTimeSync(const std::string& name, std::stop_token stop) {
  // chrony is restarted only when it is not active. A failure is reported through
  // WarnOnCommandError and the job goes on to its next pass.
  Periodic(
      stop, 0ms, timing.net_time_sync,
      [this] {
        auto r = RunCommand("systemctl is-active --quiet chrony || systemctl restart chrony");
        WarnOnCommandError(Hostname, "chrony", r.Status, r.StdOut, r.StdErr);
      },
      "NetTimeSync exiting");
  Ended(name);
}

void Server::LoadAvg(const std::string& name, std::stop_token stop) {
  Periodic(
      stop, 0ms, timing.load_avg, [this] { PassLoadAvg(); }, "LoadAvg exiting");
  Ended(name);
}

void Server::LvAllocStats(const std::string& name, std::stop_token stop) {
  // A non-qemu node logs and returns at once, yet it still reaches Ended below.
  if (NodeType == "qemu")
    Periodic(
        stop, 0ms, timing.lv_alloc, [this] { PassLvAllocStats(); }, "LvAllocStats exiting");
  else
    base::Logf("[{}] LvAllocStats: not a qemu server, exiting", Hostname);
  Ended(name);
}

void Server::VMstatus(const std::string& name, std::stop_token stop) {
  // state lives in this frame, so what one pass learns about running and answering guests carries
  // over to the next. NodeType is read on every pass.
  VMStatusState state;
  Periodic(
      stop, 0ms, timing.vm_status,
      [&] {
        if (NodeType == "qemu") PassVMStatus(state, stop);
      },
      "VMstatus exiting");
  Ended(name);
}

namespace {

// A decimal number as the kernel and lvm write it; 0 when it is none.
double Number(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 0 : v;
}

using base::Fields;

// Returns the first cell of the first row as an integer. A failed query or an empty result counts
// 0. When since is given it is bound as the second parameter.
int64_t Count(const std::string& sql, const std::string& owner, std::optional<int64_t> since = std::nullopt) {
  auto rows = since ? db::Query(sql, owner, *since) : db::Query(sql, owner);
  if (!rows || rows->rows.empty() || rows->rows[0].empty()) return 0;
  return CellInt(rows->rows[0][0]);
}

}  // namespace

// The operation RestartCrashed uses to start a guest. When it is empty, RestartCrashed only logs.
VMStartFn VMStartHook;

void Server::PassLoadAvg() {
  auto r = RunCommand("cat /proc/loadavg;cat /proc/uptime");
  WarnOnCommandError(Hostname, "loadavg + uptime", r.Status, r.StdOut, r.StdErr);
  // Anything other than exactly two lines (loadavg, then uptime) leaves the node row unchanged.
  if (r.StdOut.size() != 2) return;
  auto load = base::Split(r.StdOut[0], " ");
  auto up = base::Split(r.StdOut[1], " ");
  if (load.size() <= 2 || up.size() <= 1) return;
  // Keeps the 1, 5 and 15 minute figures. Uptime and idle time are truncated to whole seconds.
  std::string loadavg = fmt::format("{} {} {}", load[0], load[1], load[2]);
  auto uptime = static_cast<int64_t>(Number(up[0]));
  auto idletime = static_cast<int64_t>(Number(up[1]));
  (void)db::Exec("UPDATE nodes SET loadavg =?, uptime =?, idletime =? WHERE hostname = ?", loadavg, uptime, idletime,
                 Hostname);
}

// Writes vm_disks.lv_alloc in MiB, keyed by file, in two steps: first logical volumes from lvs as
// size times data percent, then file-backed disks from their stat size.
void Server::PassLvAllocStats() {
  // The grep drops thin-pool internals and the pools themselves, so only volumes remain.
  auto r = RunCommand(
      "lvs --noheadings -o lv_name,lv_size,data_percent --units m 2>/dev/null | grep -v '_tmeta\\|_tdata\\|thin_'");
  WarnOnCommandError(Hostname, "lvs allocation", r.Status, r.StdOut, r.StdErr);
  // The percent may be missing for a volume that is not thin, and then the whole size counts. For
  // example, 10240.00m at 25.00 gives 2560.
  static const RE2 kLine(R"(^\s*(\S+)\s+(\d+\.?\d*)m?\s+(\d*\.?\d*)\s*$)");
  for (const auto& line : r.StdOut) {
    std::string lv, size, percent;
    if (!RE2::PartialMatch(line, kLine, &lv, &size, &percent)) continue;
    double pct = percent.empty() ? 100 : Number(percent);
    auto alloc = static_cast<int64_t>(Number(size) * pct / 100);
    if (auto u = db::Exec("UPDATE vm_disks SET lv_alloc =? WHERE file =?", alloc, lv); !u)
      base::Logf("[{}] LvAllocStats: failed to update {}: {}", Hostname, lv, u.error().message());
  }

  // The disks of this node's VMs whose dir is "flatfile:<dir>" or "qcow2:<dir>". The path is the
  // dir after the colon plus the file name plus .img or .qcow2.
  auto rows = db::Query(
      "SELECT d.file, d.dir FROM vm_disks d JOIN vm v ON d.owner = v.username WHERE v.node =? AND (d.dir LIKE "
      "'flatfile:%' OR d.dir LIKE 'qcow2:%')",
      Hostname);
  if (!rows) return;
  std::vector<std::string> files, commands;
  for (const auto& row : rows->rows) {
    std::string file = CellText(row[0]), dir = CellText(row[1]);
    auto colon = dir.find(':');
    if (colon == std::string::npos) continue;
    std::string type = dir.substr(0, colon);
    std::string path = dir.substr(colon + 1) + file + (type == "qcow2" ? ".qcow2" : ".img");
    files.push_back(file);
    // `|| echo 0` keeps one output line per file, so line k of the joined command's output belongs
    // to files[k].
    commands.push_back(fmt::format("stat -c '%s' {} 2>/dev/null || echo 0", base::ShellQuoteIfNeeded(path)));
  }
  if (files.empty()) return;
  auto sizes = RunCommand(base::Join(commands, "\n"));
  // With fewer lines than files, the lines cannot be matched to files, so nothing is written.
  if (sizes.StdOut.size() < files.size()) return;
  for (size_t k = 0; k < files.size(); ++k) {
    auto bytes = base::ParseInt(base::Trim(sizes.StdOut[k]));
    // A size of 0 or one that does not parse leaves the previous value. Bytes become whole MiB by
    // dividing by 1048576.
    if (!bytes || *bytes == 0) continue;
    if (auto u = db::Exec("UPDATE vm_disks SET lv_alloc =? WHERE file =?", *bytes / 1048576, files[k]); !u)
      base::Logf("[{}] LvAllocStats: failed to update flat file {}: {}", Hostname, files[k], u.error().message());
  }
}

// st.running maps each guest to the pid seen on earlier passes, and st.answering holds the guests
// whose tap interface was in the ARP table. Each pass marks new guests running, marks vanished
// ones stopped and may restart them, and then follows ARP presence. An event is published only
// when a row actually changes or the ARP state flips.
void Server::PassVMStatus(VMStatusState& st, std::stop_token stop) {
  auto ps = RunCommand("ps -eo pid,cmd | grep [q]emu");
  WarnOnCommandError(Hostname, "ps", ps.Status, ps.StdOut, ps.StdErr);
  // The guest's own name is the whole word after "-name": vm1 never
  // matches the process of vm10.
  static const RE2 kProc(R"(([0-9]+)\s+[^\s]+\s+\-name ([^\s]+))");
  std::set<std::string> seen;
  for (const auto& line : ps.StdOut) {
    std::string pid, vm;
    if (!RE2::PartialMatch(line, kProc, &pid, &vm)) continue;
    seen.insert(vm);
    // Only a guest new to this pass reaches the database. The status condition makes the event
    // fire only when the row really changes from another status.
    if (!st.running.contains(vm)) {
      auto u = db::Exec("UPDATE vm SET status =? WHERE username =? AND status != 'running'", "running", vm);
      if (u && u->rows_affected > 0) PublishLiveEvent("vm_update", VMUpdate{vm, "running", 0});
    }
    st.running[vm] = pid;
  }

  // A listing that never reached the node says nothing about its guests:
  // none is taken for stopped, none restarted.
  if (ps.Status != "ERROR") {
    std::vector<std::string> vanished;
    for (const auto& [vm, _] : st.running)
      if (!seen.contains(vm)) vanished.push_back(vm);
    for (const auto& vm : vanished) {
      st.running.erase(vm);
      st.answering.erase(vm);
      // A guest with a pending or running task keeps its status and is not restarted.
      if (Count("SELECT COUNT(*) FROM tasks WHERE owner =? AND (status = 'Pending' OR status = 'In Progress')", vm) > 0)
        continue;
      auto u =
          db::Exec("UPDATE vm SET status =?, status_arp = 0 WHERE username =? AND status != 'stopped'", "stopped", vm);
      if (u && u->rows_affected > 0) PublishLiveEvent("vm_update", VMUpdate{vm, "stopped", 0});
      // RestartCrashed waits after each attempt, so a restart delays the rest of this pass.
      if (autoStart.Enabled == 1) RestartCrashed(vm, stop);
    }
  }

  auto arp = RunCommand("arp -en | grep -v '[C]     [0-9]'");
  WarnOnCommandError(Hostname, "arp", arp.Status, arp.StdOut, arp.StdErr);
  // A failed ARP listing ends the pass before any ARP mark is changed.
  if (arp.Status == "ERROR") return;
  std::set<std::string> answering;
  for (size_t i = 1; i < arp.StdOut.size(); ++i) {
    auto f = Fields(arp.StdOut[i]);
    // Row 0 is the header. The fifth field is the interface, and only "tap.<vm>" interfaces name a
    // guest.
    if (f.size() < 5 || !f[4].starts_with("tap.")) continue;
    std::string vm = f[4].substr(4);
    answering.insert(vm);
    // insert reports true only on the first sighting, so the update and its event happen once per
    // appearance.
    if (st.answering.insert(vm).second) {
      (void)db::Exec("UPDATE vm SET status_arp = 1 WHERE username =?", vm);
      PublishLiveEvent("vm_update", VMUpdate{vm, "running", 1});
    }
  }
  // Only guests still running lose an ARP mark here. Guests that vanished were already cleared
  // above.
  for (const auto& [vm, _] : st.running) {
    if (!st.answering.contains(vm) || answering.contains(vm)) continue;
    st.answering.erase(vm);
    (void)db::Exec("UPDATE vm SET status_arp = 0 WHERE username =?", vm);
    PublishLiveEvent("vm_update", VMUpdate{vm, "running", 0});
  }
}

// Restarts only when login_status is 'active', shutdown_by_user is empty and no task for the guest
// started in the last 900 seconds. The wait of autoStart.Wait seconds comes after any attempt,
// whatever its result, so restarts are spaced out unless a stop cuts the wait short.
void Server::RestartCrashed(const std::string& vm, std::stop_token stop) {
  auto rows = db::Query("SELECT login_status, shutdown_by_user FROM vm WHERE username = ?", vm);
  if (!rows || rows->rows.empty()) return;
  const auto& row = rows->rows[0];
  if (CellText(row[0]) != "active" || !CellText(row[1]).empty()) return;
  if (Count("SELECT COUNT(*) AS count FROM tasks WHERE owner =? AND started > ?", vm, base::UnixNow() - 900) > 0)
    return;
  base::Logf("[{}] Auto-restarting crashed VM {}", Hostname, vm);
  if (VMStartHook) {
    if (auto st = VMStartHook(Hostname, vm); !st)
      base::Logf("[{}] Auto-restart of {} failed: {}", Hostname, vm, st.error().message());
  } else {
    base::Logf("[{}] Auto-restart of {}: no VM start operation in this panel", Hostname, vm);
  }
  SleepFor(std::chrono::seconds(autoStart.Wait), stop);
}

void Server::AutoBackups(const std::string& name, std::stop_token stop) {
  Periodic(
      stop, 0ms, timing.auto_backups,
      [this] {
        // A pass only logs, and only in debug mode when backups are enabled.
        if (autoBackup.Enabled != 0 && Debug())
          base::Logf("[{}] AutoBackups: enabled but not yet implemented", Hostname);
      },
      "AutoBackups exiting");
  Ended(name);
}

void Server::RestartDaily(const std::string& name, std::stop_token stop) {
  // A single sleep and no Periodic loop: the job ends either when the sleep completes or when it
  // is stopped.
  if (SleepFor(timing.restart_daily, stop))
    base::Logf("[{}] Daily monitor restart initiated", Hostname);
  else
    base::Logf("[{}] RestartDaily exiting", Hostname);
  Ended(name);
}

void Server::ServerStats(const std::string& name, std::stop_token stop) {
  // previous carries the counters from one pass to the next, since a CPU share needs two samples.
  CPUCounters previous;
  Periodic(
      stop, 0ms, timing.server_stats, [&] { PassServerStats(previous); }, "ServerStats exiting");
  Ended(name);
}

// Builds a sample: CPU shares of the interval since prev, memory shares from meminfo, and on qemu
// nodes the highest thin-pool data and metadata percent. The sample is stored through
// serverstats::Update and published as a server_stats event. Any part that cannot be read keeps
// the value of a fresh Stats.
void Server::PassServerStats(CPUCounters& prev) {
  serverstats::Stats out;
  out.Hostname = Hostname;

  auto cpu = RunCommand("head -1 /proc/stat");
  static const RE2 kCPU(R"(cpu\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+))");
  CPUCounters now;
  if (!cpu.StdOut.empty() && RE2::PartialMatch(cpu.StdOut[0], kCPU, &now.user, &now.nice, &now.system, &now.idle,
                                               &now.iowait, &now.irq, &now.softirq, &now.steal)) {
    // prev.idle > 0 marks that an earlier sample exists. In the test, the sums go from 1000 to
    // 1100 while user+nice rises by 30 and system+irq+softirq by 10, which gives 30% and 10%.
    if (prev.idle > 0) {
      double total = static_cast<double>(now.Sum()) - static_cast<double>(prev.Sum());
      if (total > 0) {
        out.CPUUser = static_cast<double>((now.user + now.nice) - (prev.user + prev.nice)) / total * 100;
        out.CPUSys =
            static_cast<double>((now.system + now.irq + now.softirq) - (prev.system + prev.irq + prev.softirq)) /
            total * 100;
        out.CPUSteal = static_cast<double>(now.steal - prev.steal) / total * 100;
      }
    }
    // prev moves forward only when the line parsed, so the next share spans back to the last good
    // sample.
    prev = now;
  }

  auto mem = RunCommand("cat /proc/meminfo");
  static const RE2 kMem(R"((\w+):\s+(\d+))");
  std::map<std::string, double> info;
  for (const auto& line : mem.StdOut) {
    std::string key;
    int64_t kb = 0;
    if (RE2::PartialMatch(line, kMem, &key, &kb)) info[key] = static_cast<double>(kb);
  }
  // A missing MemTotal reads as 0 through operator[] and skips the memory shares. In the test, a
  // total of 1000, 200 free and 50+250+100 cache gives 40% used and 40% buffers.
  if (double total = info["MemTotal"]; total > 0) {
    double cache = info["Buffers"] + info["Cached"] + info["SReclaimable"];
    out.RAMUsed = (total - info["MemFree"] - cache) / total * 100;
    out.RAMBuffers = cache / total * 100;
  }

  if (NodeType == "qemu") {
    auto lvs = RunCommand("lvs --noheadings -o lv_name,data_percent,metadata_percent 2>/dev/null | grep thin_");
    // The largest value across pools wins: pools at 20/5 and 75/3 give 75 data and 5 metadata.
    static const RE2 kPercent(R"((\d+\.?\d*)\s*%?\s*$)");
    for (const auto& line : lvs.StdOut) {
      auto f = Fields(line);
      if (f.size() < 3) continue;
      std::string data, meta;
      if (RE2::PartialMatch(f[1], kPercent, &data)) out.LVMData = std::max(out.LVMData, Number(data));
      if (RE2::PartialMatch(f[2], kPercent, &meta)) out.LVMMeta = std::max(out.LVMMeta, Number(meta));
    }
  }

  // The event is built before out is moved into serverstats::Update.
  boost::json::object event{{"hostname", out.Hostname},  {"cpu_user", out.CPUUser}, {"cpu_sys", out.CPUSys},
                            {"cpu_steal", out.CPUSteal}, {"ram_used", out.RAMUsed}, {"ram_buffers", out.RAMBuffers},
                            {"lvm_data", out.LVMData},   {"lvm_meta", out.LVMMeta}};
  serverstats::Update(Hostname, std::move(out));
  PublishLiveEvent("server_stats", boost::json::value(std::move(event)));
}

}  // namespace servermon
