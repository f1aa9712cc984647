// Test fixture: a private ACME authority for tests. Starts the test CA and
// its fake DNS server (answering every name with the fixture's address) on
// free ports of a random loopback address, with a fresh root for the
// authority's own HTTPS endpoint, and a tiny HTTP server that answers HTTP-01
// validations from a web root directory, the way the panel's port-80 server
// does. Everything is stopped and removed
// by the destructor. Tests only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace acmetest {

struct PebbleOptions {
  int nonce_reject_percent = 0;
  int authz_reuse_percent = 0;
  bool serve_challenges = true;  // false: validations find nothing to fetch
  // Where validations go instead of the fixture's own server: every name
  // resolves to this address, and HTTP-01 fetches go to its port.
  std::string validation_address = {};
  int validation_http_port = 80;
};

class Pebble {
 public:
  explicit Pebble(PebbleOptions opts = {});
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

  std::string DirectoryUrl() const;
  std::string CaBundle() const { return dir_ + "/ca.pem"; }
  const std::string& Dir() const { return dir_; }          // scratch folder, removed at the end
  const std::string& Webroot() const { return webroot_; }  // served to validations
  // Lines of the authority's log that contain text (e.g. "POST /order-plz").
  int CountLog(const std::string& text) const;
  int ChallengeRequests() const { return challenge_requests_; }
  // The root that issued certificates chain to (the authority makes a new one
  // at every start).
  std::string IssuingRootPem() const;

 private:
  void Serve();
  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log);

  PebbleOptions opts_;
  bool ok_ = false;
  std::string error_;
  std::string dir_, webroot_, addr_;
  int acme_port_ = 0, http_port_ = 0, mgmt_port_ = 0;
  pid_t pebble_ = -1, chall_ = -1;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> challenge_requests_{0};
  std::thread server_;
};

}  // namespace acmetest
