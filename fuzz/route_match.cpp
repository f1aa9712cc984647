// The API table's path rules, above all the "{name}" patterns.
//
// Input: "ROUTE PATH\n" then the request path.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "panel/handlers/apiv1/route_match.h"

namespace {

// The pattern with its "{name}" segments filled from params.
std::string Fill(std::string_view pattern, const apiv1::PathParams& params) {
  std::string out;
  for (;;) {
    size_t end = pattern.find('/');
    std::string_view seg = pattern.substr(0, end);
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}')
      out += params.find(seg.substr(1, seg.size() - 2))->second;
    else
      out += seg;
    if (end == std::string_view::npos) return out;
    out += '/';
    pattern.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);
  std::string_view path = fuzz::Line(p);
  using apiv1::Match;
  for (Match m : {Match::kPrefix, Match::kExact, Match::kPathOrPrefix, Match::kPathOrSubpath, Match::kPattern}) {
    apiv1::PathParams params{{"untouched", "x"}};
    bool took = apiv1::PathMatches(m, path, p, params);
    bool kept = params.size() == 1 && params.begin()->first == "untouched";
    switch (m) {
      case Match::kExact:
        if (took != (p == path)) std::abort();
        break;
      case Match::kPattern:
        if (!took && !kept) std::abort();  // a miss leaves the caller's values alone
        // A name used twice keeps its first segment, so only patterns whose
        // names differ must rebuild the path exactly.
        if (took && params.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '{')) &&
            Fill(path, params) != p)
          std::abort();
        break;
      default:
        if (took && !p.starts_with(path)) std::abort();
        if (!kept) std::abort();
    }
  }
  return 0;
}
