// Cookie sessions. One SessionManager per request (never shared between
// requests) loads the row named by the "tavrinx_auth" cookie, drops it when it
// expired or no longer matches the client (security modes "strict" and
// "device"), and writes it back on Save only when something changed or its
// expiry needs renewal; the cookie goes out only for a new id or a renewed
// expiry. Two requests of one browser may write the same row; the last write
// wins.
//
// Row lifetimes: bound to a username 24 h from each renewal, renewed when
// less than 12 h are left; anonymous 15 min, renewed under 2 min left.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "panel/config/config.h"
#include "panel/models/models.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/net/http.h"

namespace middleware {

inline constexpr std::string_view kSessionCookie = "tavrinx_auth";
inline constexpr int64_t kBoundLifetime = 86400;
inline constexpr int64_t kBoundRenewBelow = 43200;
inline constexpr int64_t kAnonLifetime = 900;
inline constexpr int64_t kAnonRenewBelow = 120;
// Rows this long past their expiry are deleted by the random clean-up.
inline constexpr int64_t kCleanupAge = 86400;

// The session's data: key to any JSON value, kept in key order so that the
// stored text of unchanged data reads back byte for byte.
using SessionData = std::map<std::string, boost::json::value, std::less<>>;

// What a route may do to the request's session.
class SessionOps {
 public:
  virtual ~SessionOps() = default;
  // Deletes the row and forgets user and data; sends no cookie.
  virtual void Destroy() = 0;
  // Writes the session back and sets the cookie when needed. The domain is
  // not used: the cookie domain comes from the configuration or Host.
  virtual void Save(net::ResponseWriter& w, std::string_view domain) = 0;
  virtual void SetSessionData(std::string_view key, boost::json::value value) = 0;
  virtual void SetUsername(std::string_view username) = 0;
  // Moves the session to a fresh id, keeping its data: the old row is
  // deleted and the next Save writes a new row and sends its cookie. Every
  // change of who the session has proven to be goes through this, so an id
  // planted in the browser beforehand never gains a login.
  virtual void RenewID() = 0;
};

// Seams for tests; the defaults are the production behaviour.
struct SessionOptions {
  base::Clock clock = base::SystemClock();
  // RandInt(n); the clean-up runs when it answers 50 for n = 100.
  std::function<int(int)> rand_int;
};

class SessionManager final : public SessionOps {
 public:
  void Destroy() override;
  void Save(net::ResponseWriter& w, std::string_view domain) override;
  void SetSessionData(std::string_view key, boost::json::value value) override;
  void SetUsername(std::string_view username) override;
  void RenewID() override;

  const std::string& GetUsername() const { return username_; }
  const std::optional<models::Session>& GetSession() const { return session_; }
  const SessionData& GetSessionData() const { return session_data_; }
  // The session id, empty when there is no valid session.
  const std::string& GetSessionID() const { return session_id_; }
  // A database error hid the row.
  bool HasLoadError() const { return load_err_.has_value(); }
  // The request carried a non-empty session cookie.
  bool HadSession() const { return had_session_; }

  // Deletes rows more than a day past their expiry.
  void Cleanup();

 private:
  friend SessionManager NewSessionManager(const net::Request&, std::string, const SessionOptions&);
  SessionManager() = default;
  void LoadSession();
  std::string SecurityMode(const std::string& username) const;

  std::string session_id_;
  std::optional<models::Session> session_;
  SessionData session_data_;
  std::string username_;
  int64_t expiry_ = 0;
  bool session_exists_ = false;
  std::string start_json_;
  bool save_ = false;
  std::string ip_addr_;
  std::string fingerprint_;
  std::string host_;
  config::ConfigPtr cfg_;
  bool had_session_ = false;
  std::optional<base::Error> load_err_;
  base::Clock clock_;
};

// A manager for this request with its session loaded; on 3 requests in 256
// it also runs the clean-up.
SessionManager NewSessionManager(const net::Request& r, std::string client_addr, const SessionOptions& opts = {});

// Lower-case hex SHA-256 of the User-Agent value.
std::string HashFingerprint(std::string_view user_agent);
// 32 lower-case hex characters from the random source; none when it fails.
std::optional<std::string> GenerateSessionID();
// One random byte modulo n (n > 0); 0 when the random source fails.
int RandInt(int n);

// The JSON text of session data as it is stored.
std::string EncodeSessionData(const SessionData& data);

}  // namespace middleware
