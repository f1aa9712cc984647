// JSON as the backup server reads and writes it. Boost.JSON parses; the
// writer below keeps record keys in the order given, escapes <, >, & and the
// line and paragraph separators, writes bytes that are not UTF-8 as \ufffd,
// and indents by two spaces with ": " when asked (the manifest file form).
// Readers match keys without regard to case, later keys winning, and leave a
// field as it was for a JSON null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pkg/base/error.h"

namespace backupd {

class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // The text so far.
  const std::string& str() const { return out_; }

 private:
  void BeforeValue();
  void Newline(size_t depth);
  void Close(char bracket);

  bool indent_;
  bool after_key_ = false;
  std::vector<size_t> counts_;  // members written so far in each open container
  std::string out_;
};

// The first JSON value at the start of `body`; whatever follows it is not read.
base::Result<boost::json::value> ParseFirstValue(std::string_view body);

// The value of the last key of `obj` equal to `name` under ASCII case folding.
const boost::json::value* Field(const boost::json::object& obj, std::string_view name);

// Typed reads: false when the value does not fit; a null leaves `out` unchanged.
bool ReadUint(const boost::json::value* v, uint64_t& out);
bool ReadInt(const boost::json::value* v, int64_t& out);
bool ReadString(const boost::json::value* v, std::string& out);
bool ReadBool(const boost::json::value* v, bool& out);

}  // namespace backupd
