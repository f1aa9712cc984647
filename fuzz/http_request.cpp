// What the panel reads out of a request itself once the server has framed
// it: the target's query, cookies, urlencoded and multipart bodies, and HTTP
// dates.
//
// Input: "TARGET\nCONTENT-TYPE\nCOOKIE\n" then the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "pkg/net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view target = fuzz::Line(rest), content_type = fuzz::Line(rest), cookie = fuzz::Line(rest);

  for (bool multipart : {false, true}) {
    net::Request r = net::NewTestRequest("POST", target, std::string(rest));
    r.headers.Add("Content-Type", content_type);
    r.headers.Add("Cookie", cookie);
    (void)r.Query();
    (void)r.Cookies();
    (void)r.CookieValue("session");
    if (multipart) {
      (void)r.Multipart(1 << 20);
    } else if (auto form = r.Form(1 << 20)) {
      (void)net::FirstValue(*form, "username");
    }
  }

  // A date that reads must print as one that reads back to the same instant.
  if (auto t = net::ParseHttpDate(cookie)) {
    auto again = net::ParseHttpDate(net::HttpDate(*t));
    if (!again || *again != *t) std::abort();
  }
  (void)net::HostOfAddr(content_type);
  return 0;
}
