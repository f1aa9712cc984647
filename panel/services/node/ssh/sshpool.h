// The panel's SSH links to its nodes: one persistent connection per node,
// opened, kept alive (a keepalive every 30 s) and reopened by a thread of its
// own, on which short commands run, each on a fresh session. A command that
// exits non-zero is no error: its SSHResponse says so in Status.
//
// Every connection the panel opens checks the node's host key with
// HostKeyCallbackTOFU: the first key seen for an address is stored, the same
// key later only moves last_seen, any other key is refused.
//
// Pool methods are safe from any thread. Locks, in order: the pool's map
// lock (never held while a connection's locks are taken), a connection's
// reconnect lock, its client lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/ssh/client.h"

namespace sshpool {

// Carried by the refusal of a host key that differs from the stored one.
inline const base::Sentinel ErrHostKeyMismatch{"ssh_tofu: host key mismatch"};

// A node's credentials, read from its row at every connect.
struct SSHInfo {
  std::string User;
  std::string Host;
  std::string Port;
  std::string PrivateKey;  // stored-secret text
};

// The answer to one command.
struct SSHResponse {
  std::string Status;  // empty for exit status 0, else "exit code: %d"
  std::vector<std::string> StdOut;
  std::vector<std::string> StdErr;
};

// Lines of a stream: none for the empty stream; otherwise one final newline
// is dropped and the rest split at every newline (empty lines stay, a
// carriage return stays part of its line).
std::vector<std::string> SplitLines(std::string_view text);

// The trust-on-first-use store, one row per (dialled address, port).
class HostKeyStore {
 public:
  virtual ~HostKeyStore() = default;
  // The stored key's wire bytes; none when there is no row.
  virtual base::Result<std::optional<std::string>> Lookup(const std::string& hostname, const std::string& port) = 0;
  // Stores a first key; false (and nothing changed) when a row for the
  // address and port exists already.
  virtual base::Result<bool> Insert(const std::string& hostname, const std::string& port, const std::string& key,
                                    const std::string& fingerprint, int64_t now) = 0;
  virtual base::Status Touch(const std::string& hostname, const std::string& port, int64_t now) = 0;
};

// The store over the ssh_host_keys table.
HostKeyStore& GetDatabaseHostKeys();

// The port part of a socket address; "22" when it does not split.
std::string PortFromAddr(std::string_view addr);

// The host-key check, usable as an ssh::Config host-key callback.
base::Status HostKeyCallbackTOFU(HostKeyStore& store, const base::Clock& clock, const std::string& dialled,
                                 const std::string& peer, const ssh::HostKey& key);
base::Status HostKeyCallbackTOFU(const std::string& dialled, const std::string& peer, const ssh::HostKey& key);

// What a pool reads and how long it waits; the defaults are the panel's.
struct Options {
  // The node's row ("failed to find server" when missing).
  std::function<base::Result<SSHInfo>(const std::string& hostname)> ssh_info;
  // The node's private key out of its stored-secret text; empty when
  // unreadable.
  std::function<std::string(const std::string& stored)> read_key;
  HostKeyStore* host_keys = nullptr;
  base::Clock clock = base::SystemClock();
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds command_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // How long a keepalive or a channel request may wait for the node.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds start_poll{100};
  int start_polls = 50;
  int max_sessions = 10;  // an OpenSSH node's MaxSessions
};

// The panel's own defaults: the nodes table, services::Decrypt, the
// ssh_host_keys table.
Options DefaultOptions();

class Pool {
 public:
  explicit Pool(Options options);
  ~Pool();  // Shutdown
  // Stops every connection and waits for their threads; later starts are
  // refused.
  void Shutdown();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Status StartConnection(const std::string& hostname);
  void StopConnection(const std::string& hostname);
  base::Result<SSHResponse> Execute(const std::string& hostname, const std::string& command);
  // The node's client for tunnelling, or none; never says why.
  std::shared_ptr<ssh::Client> GetSSHClient(const std::string& hostname);
  bool IsConnected(const std::string& hostname);
  std::string GetHostKeyFingerprint(const std::string& hostname);

 private:
  struct Connection;
  std::shared_ptr<Connection> Find(const std::string& hostname);
  std::shared_ptr<Connection> WaitReady(const std::string& hostname);
  void Run(std::shared_ptr<Connection> c, std::stop_token stop);
  base::Status Connect(Connection& c);  // client lock held
  base::Status TryReconnect(Connection& c);
  base::Result<SSHResponse> ExecuteOn(Connection& c, const std::string& command);

  const Options options_;
  std::shared_mutex mu_;  // the map only
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  bool shut_down_ = false;

  // Threads of connections, ended ones reaped on the next start.
  std::mutex threads_mu_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads_;
};

// The process's pool, made empty on first use with DefaultOptions.
Pool& GetPool();
base::Result<SSHResponse> Execute(const std::string& hostname, const std::string& command);
std::shared_ptr<ssh::Client> GetSSHClient(const std::string& hostname);

}  // namespace sshpool
