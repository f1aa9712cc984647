/*
 * Parses INI text into an ordered list of sections, each an ordered list of key/value pairs, and
 * answers lookups by section and key. Parse first splits the text into lines, then walks them with
 * a pointer to the current section, which starts at "DEFAULT" and moves on each header. Every key
 * line goes through SetKey, so a repeated key overwrites its value in place. Load adds the file
 * side: a missing file gives an empty result, not an error.
 */
#include "services/backupd/ini.h"

#include <cerrno>
#include <cstring>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace backupd {
namespace {

// Linear scan. A repeated key keeps its first position in the section but takes the last value,
// e.g. "a=1", "b=2", "a=3" leaves [a=3, b=2].
void SetKey(IniFile::Section& s, std::string key, std::string value) {
  for (auto& kv : s)
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  s.emplace_back(std::move(key), std::move(value));
}

}  // namespace

// A repeated header returns the existing section, so two "[s]" blocks merge into one. The returned
// reference lives inside sections_ and can move when a later Add grows the vector, so it must not
// be kept across another Add.
IniFile::Section& IniFile::Add(std::string_view name) {
  for (auto& [n, s] : sections_)
    if (n == name) return s;
  sections_.emplace_back(std::string(name), Section{});
  return sections_.back().second;
}

const IniFile::Section* IniFile::Find(std::string_view section) const {
  for (auto& [n, s] : sections_)
    if (n == section) return &s;
  return nullptr;
}

std::string IniFile::Get(std::string_view section, std::string_view key) const {
  if (const Section* s = Find(section))
    for (auto& [k, v] : *s)
      if (k == key) return v;
  return "";
}

base::Result<IniFile> IniFile::Parse(std::string_view text) {
  // Drops a leading UTF-8 byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  // "<=" makes text ending in a newline yield a final empty line, and empty text yield one empty
  // line; both are skipped later as blank.
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  IniFile ini;
  // DEFAULT is added before any line is read, so it is always the first section.
  Section* current = &ini.Add("DEFAULT");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = base::TrimView(lines[i]);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Anything after the first "]" is ignored: "[a] x" names section "a".
      size_t close = line.find(']');
      if (close == std::string_view::npos) return base::Fail("line {}: unclosed section: {}", i + 1, line);
      std::string_view name = base::TrimView(line.substr(1, close - 1));
      if (name.empty()) return base::Fail("line {}: empty section name", i + 1);
      current = &ini.Add(name);
      continue;
    }
    // Whichever delimiter comes first splits the line, so "a: b=c" gives key "a" and value "b=c".
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) return base::Fail("line {}: key-value delimiter not found: {}", i + 1, line);
    std::string key = base::Trim(line.substr(0, delim));
    if (key.empty()) return base::Fail("line {}: empty key name", i + 1);
    std::string_view rest = base::TrimView(line.substr(delim + 1));

    std::string value;
    std::string_view quote = rest.starts_with("\"\"\"") ? "\"\"\"" : rest.starts_with("`") ? "`" : "";
    if (!quote.empty()) {
      // Quoted values keep comment characters and may span lines.
      std::string body(rest.substr(quote.size()));
      // Text after the closing quote is dropped, and the body is not trimmed, so inner blanks and
      // newlines stay.
      size_t end = body.find(quote);
      while (end == std::string::npos) {
        if (++i >= lines.size()) return base::Fail("line {}: unterminated {} value of key {}", i, quote, key);
        body += "\n";
        body += lines[i];
        // Searches only the newly appended line, because the earlier text is already known not to
        // hold the closing quote.
        end = body.find(quote, body.size() - lines[i].size());
      }
      value = body.substr(0, end);
    } else if (rest.ends_with('\\')) {
      value = std::string(rest.substr(0, rest.size() - 1));
      while (i + 1 < lines.size()) {
        std::string_view next = base::TrimView(lines[++i]);
        if (!next.ends_with('\\')) {
          value += next;
          break;
        }
        value += next.substr(0, next.size() - 1);
      }
    } else {
      // Comment stripping runs before quote removal, so a "#" or ";" inside single or double
      // quotes still cuts the value.
      size_t comment = rest.find_first_of("#;");
      if (comment != std::string_view::npos) rest = base::TrimView(rest.substr(0, comment));
      // Only a matching pair is removed, and only once: "'x'" gives x, while "'x\"" stays as it
      // is.
      if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') && rest.back() == rest.front())
        rest = rest.substr(1, rest.size() - 2);
      value = std::string(rest);
    }
    SetKey(*current, std::move(key), std::move(value));
  }
  return ini;
}

base::Result<std::optional<IniFile>> IniFile::Load(const std::string& path) {
  // A missing file gives an empty optional, but a file that exists and cannot be read is an error.
  if (!base::FileExists(path)) return std::optional<IniFile>();
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto ini = Parse(*text);
  if (!ini) return base::Fail(ini.error().Wrap(path));
  return std::optional<IniFile>(std::move(*ini));
}

// Exact, case-sensitive matches with no trimming: " yes" and "yEs" both give nothing.
std::optional<bool> ParseIniBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True", "y", "Y", "yes", "YES", "Yes", "on", "ON", "On"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False", "n", "N", "no", "NO", "No", "off", "OFF", "Off"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace backupd
