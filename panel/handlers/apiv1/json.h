#pragma once

#include <boost/json/value.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/net/json.h"

namespace apiv1 {

// The panel's JSON text (pkg/net/json.h).
using net::MarshalJSON;

// Decodes a JSON object body into the named text fields. Unknown keys are
// ignored and null leaves a field empty; any other non-text value of a
// named key is a decoding failure, as is anything but an object (fields
// may then be partly filled).
bool DecodeTextFields(std::string_view body, std::initializer_list<std::pair<std::string_view, std::string*>> fields);

}  // namespace apiv1
