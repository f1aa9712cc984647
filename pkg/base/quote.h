#pragma once

#include <string>
#include <string_view>

namespace base {

// Double-quoted with backslash escapes, the way messages name an
// identifier or a value: quote, backslash, \n, \t, \r and \xNN for other
// control bytes; every other byte as it is.
std::string Quote(std::string_view s);

}  // namespace base
