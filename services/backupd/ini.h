// The INI reader of the backup server's configuration and secrets files.
// What it accepts decides what secret the server ends up with, so its rules
// are fixed: sections in brackets; "key = value" or "key: value"; lines
// starting with "#" or ";" are comments; blanks around keys and values go;
// in a value the first "#" or ";" starts a comment unless the value is in
// backquotes or triple double quotes (both may span lines); one pair of
// surrounding single or double quotes is removed; a value ending in "\"
// continues on the next line; names are case-sensitive. Keys before any
// section belong to the section "DEFAULT".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace backupd {

class IniFile {
 public:
  using Section = std::vector<std::pair<std::string, std::string>>;  // file order; a repeated key replaces

  static base::Result<IniFile> Parse(std::string_view text);
  // Nothing (and no error) when the file does not exist.
  static base::Result<std::optional<IniFile>> Load(const std::string& path);

  // Null when the file has no such section.
  const Section* Find(std::string_view section) const;
  // Empty when the section or key is absent.
  std::string Get(std::string_view section, std::string_view key) const;

 private:
  Section& Add(std::string_view name);
  std::vector<std::pair<std::string, Section>> sections_;
};

// The reader's boolean words: 1/t/true/y/yes/on and 0/f/false/n/no/off, in
// lower, upper or title case. Nothing for any other text.
std::optional<bool> ParseIniBool(std::string_view s);

}  // namespace backupd
