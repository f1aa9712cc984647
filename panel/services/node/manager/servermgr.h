// The node monitor manager: one monitor per installed node, each a thread
// that loads the node's Server record, waits for its pooled SSH connection,
// checks its host key, brings it up and runs the node's jobs, one thread
// each, until it is stopped. One loop thread performs the add and remove
// queues, a pending remove before a pending add, so a restart (remove, then
// add) never finds the old monitor still registered.
//
// Threads and locks: mu_ guards the monitor map and the running flag; it is
// held while a monitor is registered and started, never while one is
// cancelled or joined. Every method is safe from any thread. Stop cancels
// the monitors without waiting for them; the destructor (tests only: the
// process's manager lives for ever) waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "panel/services/node/monitor/server.h"
#include "panel/services/node/ssh/sshpool.h"
#include "pkg/base/error.h"

namespace servermgr {

struct Options {
  sshpool::Pool* pool = nullptr;  // none: the process's pool
  servermon::Timing timing{};
  // The wait for a node's SSH connection: tries, one step apart.
  int ssh_wait_tries = 30;
  std::chrono::milliseconds ssh_wait_step{std::chrono::seconds(1)};
  // A monitor that gave up waiting for SSH tries again after this long.
  std::chrono::milliseconds ssh_retry{std::chrono::seconds(60)};
};

class Manager {
 public:
  explicit Manager(Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a monitor for every installed node, oldest installation first,
  // and the loop. Only the first call acts.
  base::Status Start();
  // Cancels every monitor and the loop. Acts once.
  void Stop();
  // Queue a node's monitor start or stop; block while 100 wait.
  void AddServer(const std::string& hostname);
  void DelServer(const std::string& hostname);

  // Host names with a registered monitor (tests, views).
  std::vector<std::string> Monitored();

 private:
  struct Instance {
    std::string hostname;
    std::stop_source cancel;
    int restart_count = 0;
    int64_t lastRestart = 0;
  };

  void Loop(std::stop_token stop);
  void StartMonitor(const std::string& hostname);
  void StopMonitor(const std::string& hostname);
  void RunServerMonitor(const std::string& hostname, std::stop_token stop);
  // True when the monitor should start over (it gave up waiting for SSH).
  bool MonitorOnce(const std::string& hostname, std::stop_token stop);
  void CheckHostKey(servermon::Server& server);
  std::unique_ptr<servermon::Server> LoadServerDetails(const std::string& hostname);
  bool FindServerByHostname(const std::string& hostname);
  sshpool::Pool& Pool();

  const Options options_;
  std::shared_mutex mu_;
  std::map<std::string, Instance> servers_;
  bool running_ = false;
  bool stopped_ = false;
  std::stop_source stop_;
  // The add and remove queues (100 names each) under one lock, so the loop
  // can prefer a pending remove.
  static constexpr size_t kQueueCapacity = 100;
  std::mutex q_mu_;
  std::condition_variable_any q_ready_, q_room_;
  std::deque<std::string> add_server_ch_, del_server_ch_;
  void Put(std::deque<std::string>& q, const std::string& hostname);
  std::jthread loop_;

  // Monitor threads, ended ones reaped when the next starts.
  std::mutex threads_mu_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads_;
};

// The process's manager, made on first use with the panel's defaults.
Manager& GetManager();

}  // namespace servermgr
