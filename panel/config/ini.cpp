/*
 * Parses INI text into a section -> key -> text map guarded by one mutex, and writes it back in a
 * form the parser reads the same way. Loading parses into a local map first and only then merges
 * under the lock. Set refuses keys, sections and values that the parser would read back
 * differently. Reading a top-level value runs the stored text through ExpandEnv. FormatLocked
 * expects the lock to be held already, so Format and WriteFile both lock before calling it.
 */
#include "panel/config/ini.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace config {

base::Status Document::LoadFile(const std::string& path) {
  struct stat st;
  // Only a path that does not exist is skipped; any other stat failure falls through so that
  // ReadFile reports the real error.
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return base::Ok();
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  return LoadText(*text, path);
}

base::Status Document::LoadText(std::string_view text, std::string_view origin) {
  // A leading UTF-8 byte order mark is dropped so the first key or header is not read with it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Parse everything first so a malformed file changes nothing.
  std::map<std::string, Section> parsed;
  // Keys seen before any header land in the "" section, the top level.
  std::string section;
  int lineno = 0;
  for (const auto& raw : base::Split(text, "\n")) {
    ++lineno;
    std::string_view line = base::TrimView(raw);
    // Comments are recognised only at the start of a line; a ';' or '#' after a value stays part
    // of the value.
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || base::TrimView(line.substr(1, line.size() - 2)).empty())
        return base::Fail("{}: line {}: malformed section header", origin, lineno);
      // Blanks inside the brackets are trimmed, so "[ net ]" names the section net; the next line
      // creates it even if it gets no keys.
      section = base::Trim(line.substr(1, line.size() - 2));
      parsed[section];
      continue;
    }
    // Only the first '=' splits, so "url = a=b" gives key url and value "a=b"; a key repeated in
    // the text keeps its last value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail("{}: line {}: expected key = value", origin, lineno);
    std::string key = base::Trim(line.substr(0, eq));
    if (key.empty()) return base::Fail("{}: line {}: empty key", origin, lineno);
    parsed[section][key] = base::Trim(line.substr(eq + 1));
  }
  // Parsing runs without the lock and only the merge holds it, so readers wait just for the copy.
  std::lock_guard lock(mu_);
  for (auto& [name, keys] : parsed) {
    auto& into = sections_[name];
    for (auto& [k, v] : keys) into[k] = std::move(v);
  }
  return base::Ok();
}

// Only the top-level section is read; a missing key expands from an empty string and so yields
// empty.
std::string Document::Value(const std::string& key) const { return ExpandEnv(Raw("", key)); }

// An absent section and an absent key both return empty, the same as a key stored with an empty
// value; Has tells these apart for top-level keys.
std::string Document::Raw(const std::string& section, const std::string& key) const {
  std::lock_guard lock(mu_);
  auto s = sections_.find(section);
  if (s == sections_.end()) return {};
  auto k = s->second.find(key);
  return k == s->second.end() ? std::string() : k->second;
}

bool Document::Has(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto s = sections_.find("");
  return s != sections_.end() && s->second.contains(key);
}

base::Status Document::Set(const std::string& key, std::string value) { return Set("", key, std::move(value)); }

base::Status Document::Set(const std::string& section, const std::string& key, std::string value) {
  // Each check mirrors a rule of LoadText; for example, a key " a" would be read back as "a" after
  // trimming.
  auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  if (key.empty() || base::TrimView(key) != key || breaks(key) || key.find('=') != std::string::npos ||
      key.front() == ';' || key.front() == '#' || key.front() == '[')
    return base::Fail("ini: unusable key {:?}", key);
  if (breaks(value)) return base::Fail("ini: value of {} holds a line break", key);
  // The empty section is accepted and means the top level.
  if (breaks(section) || section.find(']') != std::string::npos || base::TrimView(section) != section)
    return base::Fail("ini: unusable section {:?}", section);
  std::lock_guard lock(mu_);
  sections_[section][key] = std::move(value);
  return base::Ok();
}

void Document::Clear() {
  std::lock_guard lock(mu_);
  sections_.clear();
}

std::string Document::Format(int64_t now) const {
  std::lock_guard lock(mu_);
  return FormatLocked(now);
}

std::string Document::FormatLocked(int64_t now) const {
  // The stamp line is a ';' comment, so loading the written form skips it.
  std::string out = "; exported at " + base::FormatLocal(now, "%Y-%m-%d %H:%M:%S") + "\n\n";
  auto write_keys = [&out](const Section& keys) {
    for (const auto& [k, v] : keys) out += k + " = " + v + "\n";
  };
  auto top = sections_.find("");
  // Top-level keys must come before any header, since after one they would be read back into that
  // section.
  if (top != sections_.end()) write_keys(top->second);
  out += "\n";
  bool first = true;
  // sections_ is an ordered map, so sections and their keys come out sorted by name and equal
  // contents format identically.
  for (const auto& [name, keys] : sections_) {
    if (name.empty()) continue;
    if (!first) out += "\n";
    first = false;
    out += "[" + name + "]\n";
    write_keys(keys);
  }
  return out;
}

base::Status Document::WriteFile(const std::string& path, const base::Clock& clock) const {
  // Held across the write so that two saves never interleave their files.
  std::lock_guard lock(mu_);
  // FormatLocked is used because the lock is already held; calling Format here would lock the same
  // non-recursive mutex twice.
  auto st = base::WriteFileAtomic(path, FormatLocked(clock()), 0600);
  if (!st) return base::Fail(st.error().Wrap("write " + path));
  return base::Ok();
}

Document& Shared() {
  static Document* doc = new Document();  // lives for the whole process
  return *doc;
}

std::string ExpandEnv(std::string_view value) {
  std::string out;
  size_t pos = 0;
  while (true) {
    // The first '}' after a "${" closes it, so references do not nest; a "${" with no '}' after it
    // is copied as it stands, along with the rest of the text.
    size_t start = value.find("${", pos);
    size_t end = start == std::string_view::npos ? start : value.find('}', start + 2);
    if (end == std::string_view::npos) {
      out += value.substr(pos);
      return out;
    }
    out += value.substr(pos, start - pos);
    std::string_view ref = value.substr(start + 2, end - start - 2);
    auto bar = ref.find('|');
    // Name and fallback are trimmed; with PORT unset, "${ PORT | 8080 }" gives "8080" and
    // "${PORT}" gives an empty string.
    std::string name = base::Trim(ref.substr(0, bar));
    const char* env = std::getenv(name.c_str());
    if (bar != std::string_view::npos && (env == nullptr || *env == '\0'))
      out += base::TrimView(ref.substr(bar + 1));
    else if (env != nullptr)
      out += env;
    pos = end + 1;
  }
}

}  // namespace config
