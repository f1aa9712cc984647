// The one escaping of text inside JSON strings that every program of the tree
// writes: "<", ">" and "&" as \u003c, \u003e and \u0026 (a payload can never
// close a script element), control characters as \u00XX or their short form,
// U+2028 and U+2029 escaped, and bytes that are not UTF-8 as \ufffd, so the
// output is valid UTF-8 whatever the input.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends s as a JSON string body (without the quotes).
void AppendJSONEscaped(std::string& out, std::string_view s);

}  // namespace base
