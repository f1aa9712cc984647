/*
 * Implements the per-request cookie session. NewSessionManager fills in the client details and the
 * clock, loads the row named by the cookie through LoadSession, and now and then purges
 * long-expired rows. Routes then call the setters, RenewID or Destroy; these only change in-memory
 * state and, for Destroy and RenewID, delete the old row. Save runs afterwards and decides three
 * things: whether to renew the expiry, whether to UPDATE or INSERT the row, and whether a cookie
 * must go out.
 */
#include "panel/middleware/session.h"

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace middleware {

// An empty User-Agent still hashes, so every client without one shares the same fingerprint.
std::string HashFingerprint(std::string_view user_agent) { return base::HexEncode(crypto::Sha256(user_agent)); }

std::optional<std::string> GenerateSessionID() {
  // 16 random bytes hex-encode to the 32 characters that Save checks for.
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) {
    base::Logf("[session] FATAL: crypto/rand read for session id failed: {}", bytes.error().message());
    // With no id, Save writes no row and sends no cookie.
    return std::nullopt;
  }
  return base::HexEncode(*bytes);
}

int RandInt(int n) {
  auto b = crypto::RandomBytes(1);
  if (!b) {
    base::Logf("[session] FATAL: crypto/rand read for clean-up draw failed: {}", b.error().message());
    return 0;
  }
  // The byte is 0..255, so for n = 100 the value 50 comes from bytes 50, 150 and 250. That gives
  // the 3-in-256 clean-up chance.
  return static_cast<unsigned char>((*b)[0]) % n;
}

std::string EncodeSessionData(const SessionData& data) {
  boost::json::object obj;
  // Walking the std::map inserts keys in sorted order, so equal data serializes to equal text.
  // Save compares that text with start_json_.
  for (const auto& [k, v] : data) obj.emplace(k, v);
  return boost::json::serialize(obj);
}

SessionManager NewSessionManager(const net::Request& r, std::string client_addr, const SessionOptions& opts) {
  SessionManager m;
  // The clock, fingerprint, configuration and address must all be set before LoadSession runs,
  // because it reads them for the expiry and security checks.
  m.clock_ = opts.clock ? opts.clock : base::SystemClock();
  m.fingerprint_ = HashFingerprint(r.Header("User-Agent"));
  m.cfg_ = config::Get();
  m.ip_addr_ = std::move(client_addr);
  // Prefers the request's host field and falls back to the Host header. Save uses this value when
  // no domain is configured.
  m.host_ = r.host.empty() ? r.Header("Host") : r.host;

  // An empty cookie value counts as no cookie, so HadSession stays false.
  if (auto id = r.CookieValue(kSessionCookie); id && !id->empty()) {
    m.session_id_ = std::move(*id);
    m.had_session_ = true;
    m.LoadSession();
  }

  // Only a draw of 50 triggers the clean-up; tests pin the draw through rand_int.
  int draw = opts.rand_int ? opts.rand_int(100) : RandInt(100);
  if (draw == 50) m.Cleanup();
  return m;
}

// Deletes rows whose expiry lies more than kCleanupAge seconds before now. With now = 1800000000,
// a row expiring 86401 s earlier goes and one expiring 86399 s earlier stays. A failure is
// ignored.
void SessionManager::Cleanup() { (void)db::Exec("DELETE FROM session WHERE expiry < ?", clock_() - kCleanupAge); }

void SessionManager::LoadSession() {
  auto row = db::Get<models::Session>(
      "SELECT id, username, json, expiry, ip_address, time, fingerprint FROM session WHERE id = ?", session_id_);
  // ErrNoRows is an ordinary miss. Any other failure is kept in load_err_ and leaves the request
  // anonymous.
  if (!row && !base::Is(row.error(), db::ErrNoRows)) {
    base::Logf("[session] LoadSession: db error for sessionID={}: {}", db::Quote(session_id_), row.error().message());
    load_err_ = row.error();
    session_id_.clear();
    username_.clear();
    return;
  }
  // A row expiring exactly now is still valid.
  if (!row || row->Expiry < clock_()) {
    // A missing or expired row is left in the table for the clean-up. Clearing the id makes Save
    // mint a fresh one.
    session_id_.clear();
    username_.clear();
    return;
  }

  session_ = *row;
  // start_json_ keeps the stored text so that Save can skip the write when the data is unchanged.
  start_json_ = row->Json;
  session_exists_ = true;
  username_ = row->Username;
  expiry_ = row->Expiry;
  if (!row->Json.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(row->Json, ec);
    // Undecodable or non-object JSON is logged and leaves the data empty, but the user stays
    // logged in.
    if (ec || !v.is_object()) {
      base::Logf("Failed to parse session JSON for {}: {}", username_,
                 ec ? ec.message() : std::string("json: cannot unmarshal into a map"));
    } else {
      for (const auto& kv : v.get_object()) session_data_.emplace(std::string(kv.key()), kv.value());
    }
  }

  // Anonymous rows skip the security checks, so any address or browser may carry them.
  if (username_.empty()) return;
  std::string mode = SecurityMode(username_);
  // Only the exact mode strings are checked. "device" compares fingerprints only when the row
  // stored one, and any other mode checks nothing. Destroy also deletes the row.
  if (mode == "strict" && row->IPAddress != ip_addr_) {
    base::Logf("[session] IP mismatch for user {}: stored={} current={} - destroying session", username_,
               db::Quote(row->IPAddress), db::Quote(ip_addr_));
    Destroy();
  } else if (mode == "device" && !row->Fingerprint.empty() && row->Fingerprint != fingerprint_) {
    base::Logf("[session] Fingerprint mismatch for user {} - destroying session", username_);
    Destroy();
  }
}

std::string SessionManager::SecurityMode(const std::string& username) const {
  // The forced lock overrides even an account's own choice.
  if (cfg_->SessionIPLockForce) return "strict";
  // A failed read (VM accounts have no users row) counts as no choice.
  auto own = db::Get<std::string>("SELECT session_security FROM users WHERE username = ?", username);
  // A non-empty account value wins over SessionIPLock and is returned as stored.
  if (own && !own->empty()) return *own;
  return cfg_->SessionIPLock ? "strict" : "device";
}

void SessionManager::Destroy() {
  // With the data cleared, a later Save returns at once unless a setter has set save_.
  if (!session_id_.empty()) (void)db::Exec("DELETE FROM session WHERE id = ?", session_id_);
  session_id_.clear();
  username_.clear();
  session_.reset();
  session_data_.clear();
  session_exists_ = false;
}

void SessionManager::RenewID() {
  // The username and data are kept. Clearing session_exists_ turns the next Save into an INSERT
  // that records the current address and time.
  if (!session_id_.empty()) (void)db::Exec("DELETE FROM session WHERE id = ?", session_id_);
  session_id_.clear();
  session_.reset();
  session_exists_ = false;
  // The new row gets its own lifetime, creation time and address.
  expiry_ = 0;
  save_ = true;
}

void SessionManager::SetUsername(std::string_view username) {
  username_ = username;
  save_ = true;
}

void SessionManager::SetSessionData(std::string_view key, boost::json::value value) {
  session_data_.insert_or_assign(std::string(key), std::move(value));
  save_ = true;
}

void SessionManager::Save(net::ResponseWriter& w, std::string_view /*domain*/) {
  // Returns when nothing is marked and there is no data. This check comes before the expiry check,
  // so a bound session with empty data and no changes is never renewed.
  if (!save_ && session_data_.empty()) return;

  const int64_t now = clock_();
  const bool bound = !username_.empty();
  bool renewed = false;
  // Example for a bound session: with 11 h left, 39600 < 43200, so expiry becomes now + 86400 and
  // the cookie is resent. With 13 h left (46800) nothing changes. An expiry of 0, as after RenewID
  // or for a new session, always renews.
  if (expiry_ == 0 || expiry_ - now < (bound ? kBoundRenewBelow : kAnonRenewBelow)) {
    expiry_ = now + (bound ? kBoundLifetime : kAnonLifetime);
    save_ = true;
    renewed = true;
  }

  std::string json = EncodeSessionData(session_data_);
  // Returns when nothing was marked, the expiry was kept and the data reads back as stored.
  if (!save_ && json == start_json_) return;

  bool new_id = false;
  // Any id that is not 32 characters long is replaced, including the empty one left by a failed
  // load, Destroy or RenewID.
  if (session_id_.size() != 32) {
    auto id = GenerateSessionID();
    if (!id) return;  // no id, no row, no cookie: the browser simply has no session
    session_id_ = std::move(*id);
    new_id = true;
  }

  // The UPDATE leaves ip_address and time as the INSERT first wrote them.
  if (session_exists_) {
    (void)db::Exec("UPDATE session SET username = ?, json = ?, expiry = ?, fingerprint = ? WHERE id = ?", username_,
                   json, expiry_, fingerprint_, session_id_);
  } else {
    (void)db::Exec(
        "INSERT INTO session (id, username, json, ip_address, time, expiry, fingerprint) VALUES (?, ?, ?, ?, ?, ?, ?)",
        session_id_, username_, json, ip_addr_, now, expiry_, fingerprint_);
    session_exists_ = true;
  }
  // A second Save in the same request has nothing new to write.
  save_ = false;
  start_json_ = json;

  // An old id whose expiry was not renewed needs no cookie, since the browser's copy still
  // matches.
  if (!new_id && !renewed) return;
  std::string domain = !cfg_->Domain.empty() ? cfg_->Domain : host_;
  // Strips the port, for example "panel.test:8443" becomes "panel.test".
  if (auto colon = domain.find(':'); colon != std::string::npos) domain.resize(colon);
  net::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = session_id_;
  c.path = "/";
  c.expires = expiry_;
  c.http_only = true;
  c.same_site = net::Cookie::SameSite::kStrict;
  // Local hosts get a host-only cookie without Secure, so it still reaches them over plain HTTP.
  if (domain != "localhost" && domain != "127.0.0.1") {
    c.domain = domain;
    c.secure = true;
  }
  net::SetCookie(w, c);
}

}  // namespace middleware
