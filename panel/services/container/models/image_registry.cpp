/*
 * Serializes an ImageRegistry to a JSON object, leaving out an unset reseller and an empty
 * username or password; PasswordCipher is never written.
 */
#include "panel/services/container/models/image_registry.h"

#include <boost/json.hpp>

namespace container::models {

std::string ToJSON(const ImageRegistry& r) {
  boost::json::object o;
  o["id"] = r.ID;
  if (r.ResellerID) o["reseller_id"] = *r.ResellerID;
  o["name"] = r.Name;
  o["url"] = r.URL;
  o["protocol"] = r.Protocol;
  if (!r.Username.empty()) o["username"] = r.Username;
  if (!r.PasswordPlain.empty()) o["password"] = r.PasswordPlain;
  o["insecure"] = r.Insecure;
  o["created_at"] = r.CreatedAt;
  return boost::json::serialize(o);
}

}  // namespace container::models
