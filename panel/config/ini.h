// The INI document behind the panel's configuration file: top-level keys and
// named sections, each a key -> text map. Reading a value expands environment
// references ("${NAME}" and "${NAME|fallback}"); the stored text keeps them.
// Every method takes the document's own lock for its whole duration, so one
// document may be shared by any number of threads, and two write-outs of the
// same document never interleave.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace config {

class Document {
 public:
  // Merges the file into the document: a key in the file replaces the
  // document's value, keys absent from the file keep theirs. A missing file
  // adds nothing and is no error; an unreadable or malformed one is.
  base::Status LoadFile(const std::string& path);
  // Merges INI text; `origin` names it in parse errors.
  base::Status LoadText(std::string_view text, std::string_view origin);

  // Top-level key with environment references expanded; empty when absent.
  std::string Value(const std::string& key) const;
  // The stored text of a key of a section ("" is the top level).
  std::string Raw(const std::string& section, const std::string& key) const;
  bool Has(const std::string& key) const;

  // Refuses what the written form could not carry back: a line break in the
  // value, or a key that is empty, holds "=", a line break or surrounding
  // blanks, or would read as a comment or section header.
  base::Status Set(const std::string& key, std::string value);
  base::Status Set(const std::string& section, const std::string& key, std::string value);
  void Clear();

  // The whole document in its written form, stamped with `now` in local time.
  std::string Format(int64_t now) const;
  // Replaces the file with the written form. The file holds the master key of
  // every stored secret, so it is private to its owner (0600) and replaced
  // atomically: a crash mid-write leaves the old file whole.
  base::Status WriteFile(const std::string& path, const base::Clock& clock = base::SystemClock()) const;

 private:
  std::string FormatLocked(int64_t now) const;

  using Section = std::map<std::string, std::string>;
  mutable std::mutex mu_;
  std::map<std::string, Section> sections_;  // "" holds the top-level keys
};

// The one process-wide document the configuration file is loaded into.
Document& Shared();

// Replaces each "${NAME}" by the variable's value and each
// "${NAME|fallback}" by the value, or the fallback when it is unset or empty.
std::string ExpandEnv(std::string_view value);

}  // namespace config
