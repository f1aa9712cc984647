// Route health of the public IPv4 addresses in the pools. Once a minute the
// prober takes one free public address, has the first node of its pool
// answer a random challenge on it (the node agent's "ip-probe"), asks the
// outside route probe service to fetch that challenge from the internet,
// and records the outcome in the address's route columns. While under test
// an address is "testing", which keeps it from being counted free or handed
// out. Addresses the internet can never reach are marked "exempt" instead.
//
// Also the two address predicates the rest of the panel uses.
//
// The process-wide Manager is started once and never stopped; a Manager of
// a test stops its thread when destroyed. Start and RunOnce are safe from
// any thread; passes of one Manager never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "panel/db/db.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace iphealth {

// A plain dotted-quad IPv4 address (four decimal fields of 0 to 255, no
// leading zeros) other than 0.0.0.0, loopback and multicast. The netmask
// plays no part.
bool Assignable(std::string_view ip, std::string_view netmask);
// Assignable and in none of the reserved prefixes (private, shared,
// documentation, benchmarking, link-local, multicast, future use).
bool PublicTestEligible(std::string_view ip, std::string_view netmask);

// The probe service's settings: rows of the `config` table.
inline constexpr std::string_view kURLSetting = "ip_probe_url";
inline constexpr std::string_view kTokenSetting = "ip_probe_token";

// Carried by every error that means "no probe service is set".
inline const base::Sentinel ErrNotConfigured{"route probe service not configured"};

struct ProbeRequest {
  std::string target_ip, challenge_id, expected_nonce;
};
struct ProbeAnswer {
  std::string status, target_ip, worker_id, region;
  int64_t checked_at = 0;
  std::string error;
};

// The outside route probe service: POST <base>/v1/probes with a bearer
// token. The base must be https, or http on a loopback host.
class ProbeClient {
 public:
  static base::Result<ProbeClient> New(std::string base_url, std::string token);
  // What the service answered; a transport failure, an answer other than
  // 2xx or one that is not the answer object is an error.
  base::Result<ProbeAnswer> Probe(const ProbeRequest& req, std::chrono::milliseconds timeout) const;

 private:
  ProbeClient() = default;
  std::string url_, token_;
};

// A client from the settings rows; ErrNotConfigured when either is empty.
// A token stored in the stored-secret form is decrypted first.
base::Result<ProbeClient> ClientFromSettings(db::SharedHandle& db);

// Writes the outcome of one test on the row: status, node, now, and the
// error's text (empty without one).
base::Status RecordResult(db::SharedHandle& db, int64_t id, const std::string& node, const std::string& status,
                          const std::optional<base::Error>& err, int64_t now);

// n random bytes as unpadded URL-safe Base64.
base::Result<std::string> RandomValue(size_t n);
// The first non-blank item of a comma list, trimmed; empty when none.
std::string FirstServer(std::string_view servers);

// Moves rows left "testing" by a process that ended mid-test back to
// "unknown"; the number of rows moved.
base::Result<int64_t> ReleaseTesting(db::SharedHandle& db);

struct Options {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};   // between passes; the first after one
  std::chrono::milliseconds run_limit{std::chrono::seconds(45)};  // one pass
  std::chrono::milliseconds settle{std::chrono::seconds(1)};      // for the node's responder to listen
  std::string agent = "/usr/bin/vm";                              // the node agent on the node
  std::function<base::Result<ProbeClient>()> client;              // ClientFromSettings
  std::function<base::Result<std::string>(size_t)> random = RandomValue;
  base::Clock clock = base::SystemClock();
};

class Manager {
 public:
  explicit Manager(Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Releases rows left "testing", then starts the loop; later calls do
  // nothing.
  void Start();
  // One pass: tests at most one address. Ends by the deadline where it
  // waits (the probe service call, the settle pause).
  base::Status RunOnce(std::chrono::steady_clock::time_point deadline);
  base::Status RunOnce() { return RunOnce(std::chrono::steady_clock::now() + options_.run_limit); }

 private:
  struct Candidate {
    int64_t id = 0;
    std::string ip, netmask, servers;
  };
  void Loop(std::stop_token stop);
  base::Status TestCandidate(const ProbeClient& client, const Candidate& c, const std::string& node,
                             std::chrono::steady_clock::time_point deadline);
  // Sleeps for d unless the loop is being stopped; false when stopped.
  bool Sleep(std::chrono::milliseconds d);

  const Options options_;
  std::mutex mu_;  // running_ only
  bool running_ = false;
  std::mutex run_mu_;                 // one pass at a time
  bool said_not_configured_ = false;  // loop thread only
  std::stop_source stop_;
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
  std::jthread thread_;
};

// The process-wide prober.
Manager& GetManager();

}  // namespace iphealth
