/*
 * Parses a JSON body once and copies each listed key's string value into the caller's string.
 */
#include "panel/handlers/apiv1/json.h"

#include <boost/json.hpp>

namespace apiv1 {

bool DecodeTextFields(std::string_view body, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  // Bodies like "null" or "[1]" parse cleanly but are not objects, so they fail here.
  if (ec || !v.is_object()) return false;
  for (auto& [name, out] : fields) {
    const boost::json::value* f = v.get_object().if_contains(name);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return false;
    *out = std::string(f->get_string());
  }
  return true;
}

}  // namespace apiv1
