/*
 * Runs every API request through caller identification and then the route table. The path loses
 * one trailing slash, and it chooses between anonymous and session-reading identification. Each
 * refusal becomes a single error answer; otherwise the caller's address, user and session move
 * into a fresh Context for Dispatch.
 */
#include "panel/handlers/apiv1/front.h"

#include "panel/handlers/apiv1/envelope.h"
#include "panel/middleware/caller.h"

namespace apiv1 {
namespace {

bool ServedWithoutSession(std::string_view p) {
  return p == "/api/v1" || p == "/api/v1/health" || p == "/api/v1/version";
}

}  // namespace

void ServeAPI(net::Request& r, net::ResponseWriter& w, const std::string& domain, const Routes& routes,
              const middleware::SessionOptions& session) {
  std::string_view p = r.path;
  // Strips one trailing slash so that "/api/v1/health/" is treated as the session-free route.
  if (p.ends_with('/')) p.remove_suffix(1);
  const auto mode = ServedWithoutSession(p) ? middleware::CallerMode::kAPIAnonymous : middleware::CallerMode::kAPI;
  middleware::Caller caller = middleware::IdentifyCaller(r, mode, session);
  switch (caller.Refused) {
    case middleware::Refusal::kNone:
      break;
    case middleware::Refusal::kGate:
      return WriteError(w, 403, code::kForbidden, caller.RefusalDetail);
    case middleware::Refusal::kNoAddress:
      return WriteError(w, 400, code::kRemoteAddrUnavailable, "Could not determine remote address");
    case middleware::Refusal::kAccountUnreadable:
      return WriteError(w, 503, code::kDatabaseUnavailable, kServiceUnavailable);
    case middleware::Refusal::kSuspended:
      // The session is saved before the 403 is written, so its change is sent with the response
      // headers.
      caller.Sessions->Save(w, domain);
      return WriteError(w, 403, code::kAccountSuspended, std::string(kSuspendedLogout) + caller.RefusalDetail);
  }

  Context ctx;
  ctx.Domain = domain;
  ctx.RemoteAddr = std::move(caller.RemoteAddr);
  ctx.User = std::move(caller.User);
  ctx.Session = std::move(caller.Session);
  ctx.SessionData = std::move(caller.SessionData);
  // The pointer refers into caller, which lives until Dispatch returns.
  if (caller.Sessions) ctx.SessionManager = &*caller.Sessions;
  Dispatch(routes, p, r, w, ctx);
}

}  // namespace apiv1
