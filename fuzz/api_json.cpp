// The API's JSON input: the text fields of a sign-in or second-step body,
// and the writer's promise that what it writes reads back as what it was
// given (escaping, number forms).
//
// Input: a request body.
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel/handlers/apiv1/json.h"

namespace {

// Within two steps of the double grid: the JSON library's reader rounds
// long decimals itself, while the writer gives the shortest exact form.
bool Close(double a, double b) {
  for (int i = 0; i < 2 && a != b; i++) a = std::nextafter(a, b);
  return a == b;
}

// Equal as JSON: numbers by value whatever their C++ kind.
bool Same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return Close(a.to_number<double>(), b.to_number<double>());
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); i++)
      if (!Same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    auto i = x.begin(), j = y.begin();
    for (; i != x.end(); ++i, ++j)  // members stay in their order
      if (i->key() != j->key() || !Same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  std::string username, password, captcha_id, code;
  bool decoded = apiv1::DecodeTextFields(
      body, {{"username", &username}, {"password", &password}, {"captcha_id", &captcha_id}, {"code", &code}});

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (decoded && (ec || !v.is_object())) std::abort();  // only an object decodes
  if (ec) return 0;

  auto text = apiv1::MarshalJSON(v);
  if (!text) return 0;  // a number with no JSON form
  boost::json::value again = boost::json::parse(*text, ec);
  if (ec || !Same(v, again)) std::abort();
  if (text->find_first_of("<>&") != std::string::npos) std::abort();
  return 0;
}
