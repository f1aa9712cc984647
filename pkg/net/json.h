// JSON text as the browser side of the panel expects it: object members in
// the order they were inserted, "<", ">" and "&" inside strings written as
// \u003c, \u003e and \u0026 (so a payload can never close a script element),
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and numbers in
// their shortest round-trip form (1e21 and up, and below 1e-6, in exponent
// form). Non-finite numbers have no JSON form and fail.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "pkg/base/error.h"

namespace net {

base::Result<std::string> MarshalJSON(const boost::json::value& v);

}  // namespace net
