// Who is calling: the one place where a request's gate, client address,
// session and account are settled, for the REST API and the event streams
// alike. The modes differ only in what a problem with the account does: the
// API refuses when the account cannot be read and logs a suspended account
// out, while a stream never logs anybody out and simply opens without a
// user. A pure function of the request, the configuration and the database,
// safe from any request thread.
#pragma once

#include <optional>
#include <string>

#include "panel/middleware/session.h"
#include "panel/models/models.h"
#include "pkg/net/http.h"

namespace middleware {

enum class CallerMode {
  kAPI,           // gate, address, session and account
  kAPIAnonymous,  // gate and address only: routes that never read a session
  kStream,        // as kAPI, with the streams' rules (see above)
};

// Why a caller is turned away. Only the API modes refuse past the gate.
enum class Refusal {
  kNone,
  kGate,               // direct access while the panel sits behind the gate
  kNoAddress,          // no client address may be given
  kAccountUnreadable,  // the session's account could not be loaded
  kSuspended,          // logged out: the session is destroyed and must be saved with the answer
};

struct Caller {
  Refusal Refused = Refusal::kNone;
  std::string RefusalDetail;  // kGate: the gate's text; kSuspended: the account's reason

  std::string RemoteAddr;  // empty only on a stream from an address nobody may name
  // The session's manager; none in kAPIAnonymous and when the gate refused.
  std::optional<SessionManager> Sessions;
  std::optional<models::Session> Session;
  middleware::SessionData SessionData;
  // An unsuspended account that could be read (a suspended admin included).
  // On streams Session is set only together with it.
  std::optional<models::User> User;
};

Caller IdentifyCaller(const net::Request& r, CallerMode mode, const SessionOptions& session = {});

}  // namespace middleware
