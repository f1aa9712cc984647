// JSON text as the browser side of the panel expects it: object members in
// the order they were inserted, "<", ">" and "&" inside strings written as
// \u003c, \u003e and \u0026 (so a payload can never close a script element),
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and numbers in
// their shortest round-trip form (1e21 and up, and below 1e-6, in exponent
// form). Non-finite numbers have no JSON form and fail.
#pragma once

#include <boost/json/value.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace apiv1 {

base::Result<std::string> MarshalJSON(const boost::json::value& v);

// Decodes a JSON object body into the named text fields. Unknown keys are
// ignored and null leaves a field empty; any other non-text value of a
// named key is a decoding failure, as is anything but an object (fields
// may then be partly filled).
bool DecodeTextFields(std::string_view body, std::initializer_list<std::pair<std::string_view, std::string*>> fields);

}  // namespace apiv1
