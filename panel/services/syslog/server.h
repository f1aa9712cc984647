// The syslog receiver: records that nodes forward over UDP and TCP, accepted
// only with a valid node token (token.h), queued on the one writer of the
// syslog table and published at once as live events to the administrators'
// syslog streams. The log digest queues the panel's own lines on the same
// writer (GetServer().writer()).
//
// Threads, all started by Start and ended by Stop: the UDP intake, the TCP
// intake (one event loop over the listener and every connection: no
// connection holds a thread, and at most max_connections are open), the
// cache cleaning and the writer's own. Records are parsed, checked and
// published on the intake thread that read them; only a token not seen in
// the last token_ttl reads the database there, and only while its source
// address has not failed max_failures times in the last failure_window. A
// stored secret is only ever checked in a form that is cheap to check.
//
// Locks: the token cache has a read-write lock, the invalid-source and
// failure maps share one, the running flag has one; none is held while
// another is taken.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "panel/config/config.h"
#include "panel/services/syslog/message.h"
#include "panel/services/syslog/parser.h"
#include "panel/services/syslog/writer.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace syslog {

// Publishes one live event: (event name, payload, filter).
using BroadcastFunc =
    std::function<void(const std::string& event, const boost::json::value& data, const std::string& filter)>;

struct ServerInfo {
  int64_t ID = 0;
  std::string Hostname;  // the node's registered host name
};

struct ServerOptions {
  // Empty: every address, IPv6 and IPv4.
  std::string address;
  // UDP and TCP; 0 lets each take a free port (tests read UDPPort, TCPPort).
  int port = 1514;
  // Open TCP connections; a connection over the limit is closed at once.
  size_t max_connections = 1024;
  // A TCP line with its line end may be this long.
  size_t max_line = 8192;
  std::chrono::seconds token_ttl{300};      // an accepted token is trusted this long
  std::chrono::seconds token_expiry{600};   // the cleaning forgets tokens unused this long
  std::chrono::seconds warn_interval{60};   // one invalid-source warning per source
  std::chrono::seconds source_expiry{300};  // the cleaning forgets quiet sources
  std::chrono::milliseconds cleanup_interval{300'000};
  size_t max_cached_tokens = 10000;
  // A source address whose tokens failed this often within failure_window
  // has its records refused unchecked until the window has passed.
  int max_failures = 10;
  std::chrono::seconds failure_window{60};
  // The key of the older reversible secrets: by default encryption_key of
  // the current configuration.
  std::function<std::string()> encryption_key = [] {
    auto c = config::Get();
    return c ? c->EncryptionKey : std::string();
  };
  base::Clock clock = base::UnixNow;
  WriterOptions writer;
};

class Server {
 public:
  explicit Server(ServerOptions o = {});
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Start; unset, records are stored but not published.
  void SetBroadcaster(BroadcastFunc f);

  // Binds both ports (a failure is logged and leaves the other running),
  // starts the threads and the writer. Once: a running server is left alone.
  base::Status Start();
  // Ends the intake (open connections within moments, whatever their peers
  // do), then the writer, which stores everything queued first.
  void Stop();

  // The bound ports; 0 when that listener is not running.
  int UDPPort() const { return udp_port_; }
  int TCPPort() const { return tcp_port_; }

  Writer& GetWriter() { return writer_; }

  // One record as the intake hands it over (source: "address:port").
  void HandleMessage(std::string_view data, const std::string& source);
  std::optional<ServerInfo> ValidateToken(const std::string& token);
  // An accepted token still within token_ttl, from memory only.
  std::optional<ServerInfo> CachedToken(const std::string& token);
  void CleanupCaches();

  struct Counts {
    uint64_t accepted = 0;             // records queued
    uint64_t refused = 0;              // records without a valid token
    uint64_t connections_refused = 0;  // over max_connections
    uint64_t open_connections = 0;
    int64_t slowest_record_ns = 0;  // the longest a record held its intake thread
  };
  Counts GetCounts() const;
  size_t CachedTokens();

 private:
  void ListenUDP(std::stop_token stop, int fd);
  void ListenTCP(std::stop_token stop, int fd);
  void CleanLoop(std::stop_token stop);
  void LogInvalidToken(const std::string& source, const std::string& reason);
  bool TooManyFailures(const std::string& source);
  void NoteFailure(const std::string& source);
  void Publish(const Message& m, const ServerInfo& node);

  const ServerOptions opts_;
  Parser parser_;
  Writer writer_;

  std::mutex broadcast_mu_;
  BroadcastFunc broadcast_;

  std::mutex run_mu_;  // running_, the threads
  bool running_ = false;
  int wake_fd_ = -1;  // written by Stop: the intake loops wait on it beside their sockets
  std::jthread udp_, tcp_, clean_;
  std::atomic<int> udp_port_{0}, tcp_port_{0};

  std::shared_mutex token_mu_;
  std::map<std::string, ServerInfo, std::less<>> tokens_;
  std::map<std::string, int64_t, std::less<>> token_times_;

  std::mutex source_mu_;
  std::map<std::string, int64_t, std::less<>> invalid_sources_;
  struct Failures {
    int64_t since = 0;  // start of the source's window
    int count = 0;
  };
  std::map<std::string, Failures, std::less<>> failures_;  // by source address, under source_mu_

  std::mutex clean_mu_;
  std::condition_variable_any clean_cv_;

  std::atomic<uint64_t> accepted_{0}, refused_{0}, connections_refused_{0}, open_connections_{0};
  std::atomic<int64_t> slowest_ns_{0};
};

// The process's receiver on port 1514, made on first use.
Server& GetServer();

}  // namespace syslog
