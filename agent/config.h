// The node configuration document, "/etc/tavrinx/config.ini", as the node
// setup writes it: flat "key=value" lines, no sections. The agent only reads
// it, once per run; values stay text and are checked by whoever uses them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vm {

inline constexpr std::string_view kNodeConfigPath = "/etc/tavrinx/config.ini";

class NodeConfig {
 public:
  // Empty text for a key the file does not hold.
  std::string Get(const std::string& key) const;

  // Blank lines and lines starting with "#" or ";" are skipped; key and value
  // are trimmed; a later line wins over an earlier one of the same key. A
  // line with no "=" or an empty key makes the text malformed.
  static base::Result<NodeConfig> Parse(std::string_view text);
  // A missing file is an empty document; an unreadable or malformed one is
  // an error.
  static base::Result<NodeConfig> Load(const std::string& path);

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace vm
