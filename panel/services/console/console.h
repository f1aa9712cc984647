// One-time console tokens. An API route that has checked the user's right to
// a VM or container registers what it takes to reach it and hands the token
// to the browser; the console socket (or a local program) redeems it once,
// within a minute. The token is the socket's only credential.
//
// A Registry is safe from any thread: every operation takes its one lock.
// Consume hands out copies, so the clean-up can wipe the registry's key
// bytes while a console still uses its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace console {

inline const base::Sentinel ErrInvalidTokenFormat{"invalid token format"};
inline const base::Sentinel ErrTokenNotFound{"token not found"};
inline const base::Sentinel ErrTokenExpired{"token expired"};
inline const base::Sentinel ErrTokenAlreadyUsed{"token already used"};

// One console grant. A VM grant names an SSH login on the node; a container
// grant names the container and the identity of its shell.
struct Session {
  std::string Token;
  std::string Host;  // the node's public address (VM)
  int Port = 0;      // its SSH port (VM)
  std::string User;  // SSH login (VM)
  std::string PrivateKey;
  std::string ContainerName;
  std::string NodeHostname;
  int UserUID = 0, UserGID = 0;
  std::string Cwd;
  int64_t CreatedAt = 0;  // Unix seconds
  bool Used = false;
};

// Exactly 64 characters of "0"-"9" and "a"-"f".
bool ValidToken(std::string_view token);

struct RegistryOptions {
  base::Clock clock = base::SystemClock();
  int64_t lifetime_seconds = 60;       // a token is redeemable this long
  int64_t used_keep_seconds = 120;     // a consumed session is kept this long
  std::chrono::milliseconds cleanup_interval{std::chrono::minutes(5)};
  bool start_cleanup = true;           // tests call Cleanup themselves
};

class Registry {
 public:
  explicit Registry(RegistryOptions options = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new VM grant; fails only when the random source does.
  base::Result<std::string> Register(const std::string& host, int port, const std::string& user,
                                     std::string_view private_key);
  base::Result<std::string> RegisterContainer(const std::string& node_hostname, const std::string& container_name,
                                              int uid, int gid, const std::string& cwd);
  // One-time redemption; the errors are the four sentinels above.
  base::Result<Session> Consume(std::string_view token);

  // Wipes and drops every session past its time (what the clean-up thread
  // runs every interval).
  void Cleanup();
  size_t Size() const;

 private:
  base::Result<std::string> Add(Session s);

  RegistryOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::jthread cleaner_;
};

// The process-wide registry, made on first use with its clean-up thread.
Registry& GetRegistry();

}  // namespace console
