/*
 * Writes JSON text step by step and reads parsed Boost.JSON values into plain fields. The writer
 * keeps a stack with one member count per open container. Each key and value first passes through
 * BeforeValue, which adds the comma and, when indenting, the newline. A Key sets a flag so that
 * the value after it gets neither. Calls must come in a valid JSON order, because the writer does
 * not check it.
 */
#include "services/backupd/json.h"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>

#include "pkg/base/json_text.h"
#include "pkg/base/strings.h"

namespace backupd {

namespace json = boost::json;

void JsonWriter::Newline(size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level nothing is added, so several top-level values run together with no separator.
  if (counts_.empty()) return;
  // Post-increment: the first member gets no comma and every later one does.
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) Newline(counts_.size());
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void JsonWriter::Close(char bracket) {
  size_t n = counts_.back();
  counts_.pop_back();
  // An empty container closes on the same line, giving "{}" rather than "{\n}".
  if (indent_ && n > 0) Newline(counts_.size());
  out_ += bracket;
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  out_ += '"';
  base::AppendJSONEscaped(out_, key);
  out_ += indent_ ? "\": " : "\":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  out_ += '"';
  base::AppendJSONEscaped(out_, s);
  out_ += '"';
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

base::Result<json::value> ParseFirstValue(std::string_view body) {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // written back as \ufffd
  json::stream_parser p({}, opt);
  boost::system::error_code ec;
  // write_some stops after the first complete value, so trailing bytes are never examined.
  p.write_some(body.data(), body.size(), ec);
  // finish runs only while the value is still open, which turns truncated input into the parser's
  // error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return base::Fail("{}", ec.message());
  if (!p.done()) return base::Fail("incomplete JSON value");
  return p.release();
}

const json::value* Field(const json::object& obj, std::string_view name) {
  const json::value* found = nullptr;
  for (const auto& kv : obj)
    if (base::ToLower(kv.key()) == base::ToLower(name)) found = &kv.value();
  return found;
}

bool ReadUint(const json::value* v, uint64_t& out) {
  if (!v || v->is_null()) return true;
  if (v->is_uint64()) return out = v->get_uint64(), true;
  // A negative integer or any double fails, e.g. -1 or 1.0.
  if (v->is_int64() && v->get_int64() >= 0) return out = uint64_t(v->get_int64()), true;
  return false;
}

bool ReadInt(const json::value* v, int64_t& out) {
  if (!v || v->is_null()) return true;
  if (v->is_int64()) return out = v->get_int64(), true;
  // Values above INT64_MAX fail rather than wrap.
  if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) return out = int64_t(v->get_uint64()), true;
  return false;
}

bool ReadString(const json::value* v, std::string& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool ReadBool(const json::value* v, bool& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

}  // namespace backupd
