// Cross-site requests to the API. The session cookie is SameSite=Strict, but
// a page of a sibling host under the panel's domain (a customer's VM, say)
// is "same-site" and gets it sent along. A browser names the page that sent a
// request in its Origin header; API clients outside a browser send none.
#pragma once

#include <string_view>

#include "pkg/net/http.h"

namespace apiv1 {

// False for a state-changing request (any method but GET, HEAD and OPTIONS)
// whose Origin names another host than the request's own Host and the
// panel's domain, or is opaque ("null") or unreadable. Requests without an
// Origin always pass.
bool OriginAllowed(const net::Request& r, std::string_view domain);

}  // namespace apiv1
