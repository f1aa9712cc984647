#include "panel/handlers/deploy_payload.h"

#include <boost/json.hpp>

namespace handlers {
namespace {
namespace json = boost::json;

// A text field: absent or null is empty; another type fails the payload.
bool TextField(const json::object& o, const char* key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

}  // namespace

std::optional<deploy::PushPayload> DecodePushPayload(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  deploy::PushPayload p;
  if (!TextField(o, "after", p.After) || !TextField(o, "ref", p.Ref)) return std::nullopt;
  if (const json::value* repo = o.if_contains("repository"); repo && !repo->is_null()) {
    if (!repo->is_object() || !TextField(repo->as_object(), "clone_url", p.CloneURL)) return std::nullopt;
  }
  return p;
}

}  // namespace handlers
