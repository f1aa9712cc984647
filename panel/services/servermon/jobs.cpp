// The node's jobs and their pacing. Every job, however it ends, queues its
// own name as its last act; the monitor decides what that end means.
#include <map>

#include "panel/services/servermon/server.h"
#include "pkg/base/log.h"

namespace servermon {

const std::vector<std::string>& Server::JobNames() {
  static const std::vector<std::string> names = {
      "InitDependencies", "InitInfo", "InitSSL",      "EnsureStatsToken", "NetTimeSync", "LoadAvg",
      "LvAllocStats",     "VMstatus", "AutoBackups",  "RestartDaily",     "ServerStats", "SyncS3Backups",
  };
  return names;
}

bool Server::RunJob(const std::string& name, std::stop_token stop) {
  using Job = void (Server::*)(const std::string&, std::stop_token);
  static const std::map<std::string, Job> jobs = {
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
  auto it = jobs.find(name);
  if (it == jobs.end()) return false;
  (this->*(it->second))(name, std::move(stop));
  return true;
}

bool Server::JobNotApplicable(const std::string& name) const {
  return (name == "LvAllocStats" && NodeType != "qemu") || (name == "SyncS3Backups" && S3Configured != 1);
}

void Server::periodic(std::stop_token stop, std::chrono::milliseconds first, std::chrono::milliseconds interval,
                      const std::function<void()>& pass, const std::string& exit_line) {
  bool go = first.count() == 0 ? !stop.stop_requested() : SleepFor(first, stop);
  while (go) {
    pass();  // a pass that has started runs to its end
    go = SleepFor(interval, stop);
  }
  if (!exit_line.empty()) base::Logf("[{}] {}", Hostname, exit_line);
}

// The node's bring-up (services, certificates, agent) is not done here yet:
// a monitor goes straight from the host-key check to its jobs.
void Server::PopulateServerInfo() {}

void Server::InitDependencies(const std::string& name, std::stop_token) { ended(name); }

void Server::InitInfo(const std::string& name, std::stop_token) { ended(name); }

void Server::InitSSL(const std::string& name, std::stop_token) { ended(name); }

void Server::EnsureStatsToken(const std::string& name, std::stop_token stop) {
  periodic(stop, 0ms, timing.stats_token, [] {}, "");
  ended(name);
}

void Server::NetTimeSync(const std::string& name, std::stop_token stop) {
  periodic(stop, 0ms, timing.net_time_sync, [] {}, "NetTimeSync exiting");
  ended(name);
}

void Server::LoadAvg(const std::string& name, std::stop_token stop) {
  periodic(stop, 0ms, timing.load_avg, [] {}, "LoadAvg exiting");
  ended(name);
}

void Server::LvAllocStats(const std::string& name, std::stop_token stop) {
  if (NodeType == "qemu") periodic(stop, 0ms, timing.lv_alloc, [] {}, "LvAllocStats exiting");
  ended(name);
}

void Server::VMstatus(const std::string& name, std::stop_token stop) {
  periodic(stop, 0ms, timing.vm_status, [] {}, "VMstatus exiting");
  ended(name);
}

void Server::AutoBackups(const std::string& name, std::stop_token stop) {
  periodic(
      stop, 0ms, timing.auto_backups,
      [this] {
        if (autoBackup.Enabled != 0 && Debug())
          base::Logf("[{}] AutoBackups: enabled but not yet implemented", Hostname);
      },
      "AutoBackups exiting");
  ended(name);
}

void Server::RestartDaily(const std::string& name, std::stop_token stop) {
  if (SleepFor(timing.restart_daily, stop))
    base::Logf("[{}] Daily monitor restart initiated", Hostname);
  else
    base::Logf("[{}] RestartDaily exiting", Hostname);
  ended(name);
}

void Server::ServerStats(const std::string& name, std::stop_token stop) {
  periodic(stop, 0ms, timing.server_stats, [] {}, "");
  ended(name);
}

void Server::SyncS3Backups(const std::string& name, std::stop_token stop) {
  if (S3Configured == 1) periodic(stop, timing.s3_first, timing.s3_interval, [] {}, "");
  ended(name);
}

}  // namespace servermon
