/*
 * Turns text into shell words. ShellQuote and ShellJoin always single-quote, while
 * ShellQuoteIfNeeded leaves a word unchanged when every character in it passes Safe.
 */
#include "pkg/base/shell.h"

namespace base {

std::string ShellQuote(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out += '\'';
  for (char c : arg) {
    // A single quote cannot be escaped inside single quotes, so "it's" becomes 'it'\''s': close
    // the quote, add an escaped quote, reopen.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

namespace {
bool Safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-';
}
}  // namespace

std::string ShellQuoteIfNeeded(std::string_view arg) {
  // Empty text would pass the all-Safe check, so it is caught first.
  if (arg.empty()) return "''";
  bool safe = true;
  for (char c : arg)
    if (!Safe(c)) {
      safe = false;
      break;
    }
  if (safe) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string ShellJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += ShellQuote(args[i]);
  }
  return out;
}

}  // namespace base
