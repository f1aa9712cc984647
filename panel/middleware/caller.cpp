#include "panel/middleware/caller.h"

#include "panel/config/config.h"
#include "panel/middleware/remote_addr.h"
#include "panel/middleware/users.h"

namespace middleware {
namespace {

// An admin is never locked out by the suspension flag of its own row.
bool Suspended(const models::User& u) { return u.IsSuspended() && !u.IsAdmin(); }

}  // namespace

Caller IdentifyCaller(const net::Request& r, CallerMode mode, const SessionOptions& session) {
  Caller c;
  auto cfg = config::Get();
  if (auto [ok, msg] = ValidateCloudflareAccess(r, *cfg); !ok) {
    c.Refused = Refusal::kGate;
    c.RefusalDetail = std::move(msg);
    return c;
  }
  c.RemoteAddr = GetRemoteAddr(r, *cfg);
  const bool stream = mode == CallerMode::kStream;
  if (c.RemoteAddr.empty() && !stream) {
    c.Refused = Refusal::kNoAddress;
    return c;
  }
  if (mode == CallerMode::kAPIAnonymous) return c;

  SessionManager& sm = c.Sessions.emplace(NewSessionManager(r, c.RemoteAddr, session));
  c.SessionData = sm.GetSessionData();
  if (!stream) c.Session = sm.GetSession();
  if (sm.GetUsername().empty()) return c;

  auto user = LoadUser(sm.GetUsername());
  if (stream) {
    if (user && *user && !Suspended(**user)) {
      c.User = std::move(**user);
      c.Session = sm.GetSession();
    }
    return c;
  }
  if (!user) {
    c.Refused = Refusal::kAccountUnreadable;
  } else if (!*user) {
    // The account is gone: the session goes with it and the request carries
    // on as an anonymous one.
    sm.Destroy();
    c.Session.reset();
    c.SessionData.clear();
  } else if (Suspended(**user)) {
    sm.Destroy();
    c.Refused = Refusal::kSuspended;
    c.RefusalDetail = (*user)->SuspendedReason;
  } else {
    c.User = std::move(**user);
  }
  return c;
}

}  // namespace middleware
