// The API's cross-site check of a request's Origin header.
//
// Input: "METHOD\nHOST\nDOMAIN\n" then the Origin value ("-" alone: none).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "panel/handlers/apiv1/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string method(fuzz::Line(rest)), host(fuzz::Line(rest)), domain(fuzz::Line(rest));
  bool has_origin = rest != "-";

  net::Request r = net::NewTestRequest(method, "/api/v1/auth/logout");
  r.host = host;
  if (has_origin) r.headers.Add("Origin", std::string(rest));
  bool allowed = apiv1::OriginAllowed(r, domain);

  bool reads_only = method == "GET" || method == "HEAD" || method == "OPTIONS";
  if ((reads_only || !has_origin) && !allowed) std::abort();
  // A browser's own page: the same scheme-less host as the request.
  if (has_origin && !host.empty() && (rest == "https://" + host || rest == "http://" + host) &&
      host.find_first_of("/?#@ ") == std::string::npos && !allowed)
    std::abort();
  return 0;
}
