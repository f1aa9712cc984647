// Reads one syslog datagram or line into a Message: RFC 5424, else RFC
// 3164, else the whole text as an informational record. The token element
// is taken out of the message in every form. Built once; Parse is then safe
// from any thread (it only reads).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "panel/services/syslog/message.h"

namespace re2 {
class RE2;
}

namespace syslog {

class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Nothing for a text that is empty once trimmed. received is the time of
  // receipt in Unix seconds: the time of a record without a readable one,
  // and the anchor of the year an RFC 3164 date lacks.
  std::optional<Message> Parse(std::string_view data, int64_t received) const;

 private:
  bool ParseRFC5424(std::string_view text, int64_t received, Message& m) const;
  bool ParseRFC3164(std::string_view text, int64_t received, Message& m) const;
  // Takes the token element out of text into m.Token; what remains, trimmed.
  std::string TakeToken(std::string_view text, Message& m) const;
  std::string DetectSubsystem(const std::string& app, const std::string& message, int facility) const;

  std::unique_ptr<re2::RE2> rfc5424_, rfc3164_, token_;
  std::map<std::string, std::string, std::less<>> apps_;
};

// The Unix time of an RFC 3164 date ("Jan  2 15:04:05" or "Jan 2 15:04:05")
// in the panel's local time zone, in the year that puts it nearest to
// received (a record of 31 December that arrives on 1 January is last
// year's); nothing when the text is no such date.
std::optional<int64_t> RFC3164Time(std::string_view stamp, int64_t received);

// The Unix time of an RFC 3339 timestamp (fraction dropped, zone applied).
std::optional<int64_t> RFC3339Time(std::string_view stamp);

}  // namespace syslog
