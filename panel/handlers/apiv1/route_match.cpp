/*
 * Decides whether a route row's path takes a request path under its Match rule, and whether its
 * method list names the request's method; Dispatch calls both row by row.
 */
#include "panel/handlers/apiv1/route_match.h"

#include <utility>

namespace apiv1 {
namespace {

// Compares segment by segment, a "{name}" segment taking any one segment; both sides must run out
// together, so "/a/{id}" takes "/a/7" (id=7) but not "/a/7/x". params is set only on success.
bool MatchesPattern(std::string_view pattern, std::string_view p, PathParams& params) {
  PathParams found;
  while (true) {
    size_t pe = pattern.find('/'), ve = p.find('/');
    std::string_view want = pattern.substr(0, pe), got = p.substr(0, ve);
    if (want.size() > 2 && want.front() == '{' && want.back() == '}')
      found.emplace(want.substr(1, want.size() - 2), got);
    else if (want != got)
      return false;
    if (pe == std::string_view::npos || ve == std::string_view::npos) {
      if (pe != ve) return false;
      break;
    }
    pattern.remove_prefix(pe + 1);
    p.remove_prefix(ve + 1);
  }
  params = std::move(found);
  return true;
}

}  // namespace

bool PathMatches(Match match, std::string_view path, std::string_view p, PathParams& params) {
  switch (match) {
    case Match::kPrefix:
      return p.size() > path.size() && p.starts_with(path);
    case Match::kExact:
      return p == path;
    case Match::kPathOrPrefix:
      return p.starts_with(path);
    case Match::kPathOrSubpath:
      return p == path || (p.starts_with(path) && p.size() > path.size() && p[path.size()] == '/');
    case Match::kPattern:
      return MatchesPattern(path, p, params);
  }
  return false;
}

// Splits on single spaces: "GET POST" takes "POST" on its second word.
bool TakesMethod(std::string_view methods, std::string_view method) {
  if (methods.empty()) return true;
  while (!methods.empty()) {
    size_t end = methods.find(' ');
    if (methods.substr(0, end) == method) return true;
    if (end == std::string_view::npos) break;
    methods.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace apiv1
