/*
 * Reads the node's flat key=value text into a map, and loads it from a file, where a missing file
 * counts as an empty configuration.
 */
#include "agent/config.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace vm {

std::string NodeConfig::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

base::Result<NodeConfig> NodeConfig::Parse(std::string_view text) {
  NodeConfig c;
  // Counts every line, skipped ones too, so error numbers match the file's own 1-based lines.
  int n = 0;
  for (const auto& raw : base::Split(text, "\n")) {
    ++n;
    std::string_view line = base::TrimView(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail("line {}: no \"=\" in \"{}\"", n, line);
    std::string key = base::Trim(line.substr(0, eq));
    if (key.empty()) return base::Fail("line {}: empty key", n);
    // A repeated key overwrites the earlier value; an empty value is kept as empty text.
    c.values_[key] = base::Trim(line.substr(eq + 1));
  }
  return c;
}

base::Result<NodeConfig> NodeConfig::Load(const std::string& path) {
  struct stat st;
  // Only ENOENT means absent. lstat does not follow links, so a link to a missing file falls
  // through to ReadFile and fails.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return NodeConfig{};
  auto text = base::ReadFile(path);
  if (!text) return base::Wrap(text, "load " + path);
  auto c = Parse(*text);
  if (!c) return base::Wrap(c, "parse " + path);
  return c;
}

}  // namespace vm
