/*
 * Decides whether a request may go on, judged by its Origin header. Only state-changing requests
 * with an Origin are checked. OriginAllowed strips the scheme and one trailing slash. It then
 * compares case-insensitively: first the whole authority, port included, with the request's Host,
 * then the host parts alone with the panel's domain.
 */
#include "panel/handlers/apiv1/origin.h"

#include <string>

#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

bool SameText(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// "host:port", "[v6]:port" or a bare host: the host alone.
std::string_view HostPart(std::string_view authority) {
  // A bracketed IPv6 literal keeps its brackets: "[::1]:8080" gives "[::1]". With no closing
  // bracket the whole authority comes back.
  if (authority.starts_with('[')) {
    size_t end = authority.find(']');
    return end == std::string_view::npos ? authority : authority.substr(0, end + 1);
  }
  // "a.example:443" gives "a.example". With no colon, find returns npos and substr keeps the whole
  // string.
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool OriginAllowed(const net::Request& r, std::string_view domain) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return true;
  if (!r.headers.Has("Origin")) return true;
  const std::string origin = r.Header("Origin");
  std::string_view rest = origin;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return false;  // "null", or nothing a browser writes
  // Only one trailing slash is dropped. Any other path, query, fragment, userinfo or space makes
  // the origin unreadable, and the check on the next line refuses it.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return false;
  if (SameText(rest, r.host)) return true;
  // An empty domain never matches, so without one only the Host comparison can pass.
  return !domain.empty() && SameText(HostPart(rest), HostPart(domain));
}

}  // namespace apiv1
