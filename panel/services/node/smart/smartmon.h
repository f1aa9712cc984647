// The SMART disk monitor: reads the health of every physical disk of the
// nodes that have SMART checking on, at start and every 6 hours, and mails
// the administrators when a disk reports failure, at most once a day per
// disk; every mailed alert is also a row of the alerts table. The same
// reading serves a node's SMART view on demand (CheckServer).
//
// One Manager per process (GetManager). Start and Stop are guarded by the
// manager's lock, which also guards the last-alert map; it is never held
// across a node command or a mail. CheckServer is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace mail {
class Mailer;
}

namespace smartmon {

using namespace std::chrono_literals;

// One disk's SMART summary; also the element of a node's SMART answer.
struct DiskHealth {
  std::string Device;  // "/dev/" + Name
  std::string Name;    // the kernel's name (first lsblk column)
  std::string Size;    // as lsblk prints it
  std::string Model;
  std::string Serial;
  std::string Health = "unknown";  // "healthy", "failing", "unknown" (no health line read)
  int64_t Hours = 0;               // power-on hours, 0 when not read
  std::string Writes;              // "12.34 TB" or smartctl's own bracketed figure; "" when not read
  int Life = 0;                    // remaining life in percent, 0 when not read
  int64_t LastTested = 0;          // Unix seconds of the reading
};

// The disks are read through services::NodeCommandOutput.
struct Options {
  mail::Mailer* mailer = nullptr;  // null: the process's mailer
  std::chrono::milliseconds interval = 21600s;
  std::chrono::seconds alert_spacing = 86400s;  // per disk, from the last alert
  base::Clock clock;                            // empty: the system clock
};

class Manager {
 public:
  explicit Manager(Options options = {});
  ~Manager();  // stops and waits for both threads
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Unless running: one pass at once on a thread, and a thread that runs a
  // pass after every interval until Stop.
  void Start();
  // Signals both threads; a pass under way runs to its end.
  void Stop();

  // One pass over the enabled nodes with SMART checking on, with alerts.
  void CheckAllServers();
  // The node's disks with LastTested set, without alerts.
  base::Result<std::vector<DiskHealth>> CheckServer(const std::string& hostname);
  // The node's disks as read; an empty list for a node without disks.
  base::Result<std::vector<DiskHealth>> GetServerSmartData(const std::string& hostname);

  // Mails the administrators about a failing disk and records the alert,
  // unless that disk was alerted within the spacing.
  void SendAlert(const std::string& hostname, const DiskHealth& disk);

 private:
  void Run(std::stop_token stop);
  int64_t Now() const;

  Options options_;
  std::mutex mu_;  // guards running_, last_alert_ and the threads
  bool running_ = false;
  std::map<std::string, int64_t> last_alert_;  // hostname ":" device -> Unix seconds
  std::jthread first_, periodic_;
};

// The process's monitor, made on first use.
Manager& GetManager();

// Fills the disk's Health, Hours, Writes and Life from the text of
// "smartctl -a"; a later line overrides what an earlier one set.
void ParseSMARTOutput(const std::string& output, DiskHealth& disk);

// The disks of "lsblk -d -n -o NAME,TYPE,SIZE,MODEL,SERIAL" output, loop,
// device-mapper, RAID, optical and floppy devices left out.
std::vector<DiskHealth> ParseDiskList(const std::string& output);

}  // namespace smartmon
