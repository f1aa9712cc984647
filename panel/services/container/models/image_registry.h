// Row types of container hosting that other packages read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace container::models {

// One image_registries row. The clear password exists only on input; the
// stored form is never written to JSON.
struct ImageRegistry {
  int64_t ID = 0;
  std::optional<int64_t> ResellerID;  // none: a global registry
  std::string Name;                   // also the node-side remote name
  std::string URL;
  std::string Protocol;  // "docker", "oci" or empty
  std::string Username;
  std::string PasswordPlain;
  std::string PasswordCipher;
  bool Insecure = false;
  int64_t CreatedAt = 0;
};

// Keys in the record's order: id, reseller_id (when set), name, url,
// protocol, username and password (when not empty), insecure, created_at.
std::string ToJSON(const ImageRegistry& r);

}  // namespace container::models
