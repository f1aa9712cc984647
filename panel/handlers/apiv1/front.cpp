#include "panel/handlers/apiv1/front.h"

#include "panel/config/config.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/middleware/remote_addr.h"
#include "panel/middleware/users.h"

namespace apiv1 {

void ServeAPI(net::Request& r, net::ResponseWriter& w, const std::string& domain, const Routes& routes,
              const middleware::SessionOptions& session) {
  auto cfg = config::Get();
  if (auto [ok, msg] = middleware::ValidateCloudflareAccess(r, *cfg); !ok)
    return WriteError(w, 403, code::kForbidden, msg);
  std::string addr = middleware::GetRemoteAddr(r, *cfg);
  if (addr.empty()) return WriteError(w, 400, code::kRemoteAddrUnavailable, "Could not determine remote address");

  Context ctx;
  ctx.Domain = domain;
  ctx.RemoteAddr = addr;

  std::string_view p = r.path;
  if (p.ends_with('/')) p.remove_suffix(1);
  if (p == "/api/v1" || p == "/api/v1/health") return routes.Health ? routes.Health(r, w, ctx) : NotImplemented(r, w, ctx);
  if (p == "/api/v1/version") return routes.Version ? routes.Version(r, w, ctx) : NotImplemented(r, w, ctx);

  auto sm = middleware::NewSessionManager(r, addr, session);
  ctx.SessionManager = &sm;
  ctx.Session = sm.GetSession();
  ctx.SessionData = sm.GetSessionData();

  if (!sm.GetUsername().empty()) {
    auto user = middleware::LoadUser(sm.GetUsername());
    if (!user) return WriteError(w, 503, code::kDatabaseUnavailable, kServiceUnavailable);
    if (!*user) {
      // The account is gone: the session goes with it and the request
      // carries on as an anonymous one.
      sm.Destroy();
      ctx.Session.reset();
      ctx.SessionData.clear();
    } else if ((*user)->Level != "admin" && (*user)->LoginStatus == "suspended") {
      sm.Destroy();
      sm.Save(w, ctx.Domain);
      return WriteError(w, 403, code::kAccountSuspended, std::string(kSuspendedLogout) + (*user)->SuspendedReason);
    } else {
      ctx.User = std::move(**user);
    }
  }

  Dispatch(routes, p, r, w, ctx);
}

}  // namespace apiv1
