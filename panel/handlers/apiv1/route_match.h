// How a route row's path takes a request path: the matching rules of the
// API's table (routes.h), apart so that they can be tested and fuzzed alone.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace apiv1 {

enum class Match {
  kPrefix,         // P begins with the path and is longer than it
  kExact,          // P is the path
  kPathOrPrefix,   // P begins with the path (the path itself included)
  kPathOrSubpath,  // P is the path or begins with the path and "/"
  kPattern,        // segment by segment; "{name}" takes one segment into Context::PathParams
};

using PathParams = std::map<std::string, std::string, std::less<>>;

// Whether path, read by the rule match, takes p. A pattern that matches
// replaces params with its "{name}" segments; otherwise params is left as is.
bool PathMatches(Match match, std::string_view path, std::string_view p, PathParams& params);

// Whether a space-separated list of methods names method; an empty list
// takes every method.
bool TakesMethod(std::string_view methods, std::string_view method);

}  // namespace apiv1
