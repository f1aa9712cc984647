#include "panel/services/node/smart/smartmon.h"

#include <fmt/format.h>

#include <condition_variable>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/mail/mailer.h"
#include "panel/services/node_command.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace smartmon {
namespace {

// Pairs rather than columns: a model of several words, or a disk without a
// model or serial, would shift plain columns into the wrong fields.
constexpr const char* kListDisks = "lsblk -d -n -P -o NAME,TYPE,SIZE,MODEL,SERIAL";

}  // namespace

Manager::Manager(Options options) : options_(std::move(options)) {}

Manager::~Manager() {
  Stop();
  // The threads are joined here, outside the lock they take.
  std::jthread a, b;
  {
    std::lock_guard lock(mu_);
    a = std::move(first_);
    b = std::move(periodic_);
  }
}

int64_t Manager::Now() const { return options_.clock ? options_.clock() : base::UnixNow(); }

void Manager::Start() {
  // Threads of an earlier run end after the lock is released: a pass they
  // are finishing may still want it for its alerts.
  std::jthread old_first, old_periodic;
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  old_first = std::move(first_);
  old_periodic = std::move(periodic_);
  first_ = std::jthread([this](std::stop_token) { CheckAllServers(); });
  periodic_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Manager::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  running_ = false;
  periodic_.request_stop();
  base::Logf("SMART Monitor: Stopped");
}

void Manager::Run(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, stop, options_.interval, [] { return false; }) || stop.stop_requested()) return;
    lock.unlock();
    CheckAllServers();
  }
}

void Manager::CheckAllServers() {
  auto rows = db::Query("SELECT hostname FROM nodes WHERE enabled = 1 AND smart_check = 1");
  if (!rows) {
    base::Logf("SMART Monitor: [ERROR] Failed to query servers: {}", rows.error().message());
    return;
  }
  for (const auto& row : rows->rows) {
    std::string host = row[0].Text();
    auto disks = CheckServer(host);
    if (!disks) {
      base::Logf("SMART Monitor: [{}] check failed: {}", host, disks.error().message());
      continue;
    }
    for (const auto& d : *disks)
      if (d.Health == "failing") SendAlert(host, d);
  }
}

base::Result<std::vector<DiskHealth>> Manager::CheckServer(const std::string& hostname) {
  auto disks = GetServerSmartData(hostname);
  if (!disks) return disks;
  int64_t t = Now();
  for (auto& d : *disks) d.LastTested = t;
  return disks;
}

base::Result<std::vector<DiskHealth>> Manager::GetServerSmartData(const std::string& hostname) {
  auto list = services::NodeCommandOutput(hostname, kListDisks);
  if (!list) return base::Fail(list.error().Wrap("failed to list disks"));
  auto disks = ParseDiskList(*list);
  for (auto& d : disks) {
    // An exit status is no failure here: smartctl sets bits in it for a
    // failing disk, whose report is exactly what is wanted.
    auto out =
        services::NodeCommandOutput(hostname, "smartctl -a " + base::ShellQuoteIfNeeded(d.Device) + " 2>/dev/null");
    if (out) ParseSMARTOutput(*out, d);
  }
  return disks;
}

void Manager::SendAlert(const std::string& host, const DiskHealth& disk) {
  std::string key = host + ":" + disk.Device;
  int64_t t = Now();
  {
    std::lock_guard lock(mu_);
    auto it = last_alert_.find(key);
    if (it != last_alert_.end() && t - it->second < options_.alert_spacing.count()) {
      base::Logf("SMART Monitor: [{}] Skipping alert for {} (already alerted within 24h)", host, disk.Device);
      return;
    }
    // Set before mailing: a disk whose alert cannot go out waits its day too.
    last_alert_[key] = t;
  }

  auto cfg = config::Get();
  if (cfg->SMTPHost.empty() || cfg->SMTPFrom.empty()) {
    base::Logf("SMART Monitor: [WARN] No SMTP configured, cannot send alert for {} {}", host, disk.Device);
    return;
  }
  auto rows = db::Query("SELECT email FROM users WHERE level = 'admin' AND email != ''");
  std::vector<std::string> to;
  if (rows)
    for (const auto& r : rows->rows) to.push_back(r[0].Text());
  if (to.empty()) {
    base::Logf("SMART Monitor: [WARN] No admin emails configured");
    return;
  }

  mail::Message msg;
  msg.To = std::move(to);
  msg.Subject = fmt::format("[Tavrinx] SMART Failure: {} on {}", disk.Device, host);
  msg.Body = fmt::format(
      "SMART disk failure detected!\n\nServer: {}\nDevice: {}\nModel: {}\nSerial: {}\nHealth: {}\nPower-On Hours: "
      "{}\nTotal Writes: {}\n\nPlease replace this disk immediately.\n",
      host, disk.Device, disk.Model, disk.Serial, disk.Health, disk.Hours, disk.Writes);
  (options_.mailer ? *options_.mailer : mail::GetMailer()).Queue(std::move(msg));
  base::Logf("SMART Monitor: [{}] Alert queued for {}", host, disk.Device);

  auto id = db::Get<int64_t>("SELECT id FROM nodes WHERE hostname = ?", host);
  if (!id || *id < 1) return;
  if (auto st = db::Exec("INSERT INTO alerts (node, created_at, updated, message) VALUES (?, ?, ?, ?)", *id, t, t,
                         "SMART failure: " + disk.Device);
      !st)
    base::Logf("SMART Monitor: failed to insert alert for {}: {}", host, st.error().message());
}

Manager& GetManager() {
  static Manager* m = new Manager();  // lives for the whole process
  return *m;
}

}  // namespace smartmon
