/*
 * Rewrites a PostgreSQL schema text into a form SQLite accepts, and cuts SQL text into single
 * statements. StripSQLiteIncompatible hands each line on its own to ConvertLine, which decides
 * from a trimmed, upper-cased copy whether to drop, replace or rewrite the line, and then joins
 * the kept lines with newlines again. SplitSQLStatements does not depend on it: a small state
 * machine walks the text once and cuts at semicolons that stand outside comments, quotes and
 * parentheses.
 */
#include "panel/files/schema.h"

#include <optional>

#include "pkg/base/strings.h"

namespace files {
namespace {

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// The converted line, or nothing when the line is dropped.
std::optional<std::string> ConvertLine(std::string_view line) {
  // Prefix checks run on the trimmed, upper-cased copy u, so they ignore indentation and letter
  // case; the trailing blank in "GRANT " keeps a column such as GRANTED_COLUMN.
  std::string_view t = base::TrimView(line);
  std::string u = base::ToUpper(t);
  auto starts = [&](std::string_view p) { return std::string_view(u).starts_with(p); };
  if (starts("GRANT ") || starts("ALTER DEFAULT PRIVILEGES") || starts("CREATE EXTENSION") || starts("COMMENT ON"))
    return std::nullopt;
  if (starts("DO $$")) return std::string("-- [stripped DO $$ block]");
  if (starts("END $$")) return std::nullopt;
  if (starts("ALTER TABLE") && u.find("ADD COLUMN IF NOT EXISTS") != std::string::npos) {
    std::string out(line);
    // Only the upper-case spelling is rewritten; a lower-case one is left as written.
    if (auto at = out.find("ADD COLUMN IF NOT EXISTS"); at != std::string::npos)
      out.replace(at, std::string_view("ADD COLUMN IF NOT EXISTS").size(), "ADD COLUMN");
    return out;
  }
  // The CASCADE test uses t, not u, so it is case-sensitive: "DROP TABLE x cascade;" stays as
  // written.
  if (starts("DROP TABLE") && (t.ends_with("CASCADE") || t.ends_with("CASCADE;"))) {
    std::string_view s = t;
    if (s.ends_with(";")) s.remove_suffix(1);
    if (s.ends_with("CASCADE")) s.remove_suffix(std::string_view("CASCADE").size());
    // Worked case: "  drop table legacy   CASCADE" trims to t, loses CASCADE and then its trailing
    // blanks, and gains ";", giving "drop table legacy;", with the leading indentation gone as
    // well.
    return std::string(TrimRightBlanks(s)) + ";";
  }
  // Unmatched lines keep their original text, indentation included.
  return std::string(line);
}

}  // namespace

std::string StripSQLiteIncompatible(std::string_view schema) {
  std::vector<std::string> out;
  // Dropped lines vanish together with their newline, so a one-line input that is dropped yields
  // the empty string.
  for (const auto& line : base::Split(schema, "\n"))
    if (auto converted = ConvertLine(line)) out.push_back(std::move(*converted));
  return base::Join(out, "\n");
}

std::vector<std::string> SplitSQLStatements(std::string_view sql) {
  enum class State { kOutside, kLineComment, kBlockComment, kSingle, kDouble };
  std::vector<std::string> pieces;
  State state = State::kOutside;
  // depth counts open parentheses; a stray ")" drives it below zero, and no cut happens until it
  // is back at zero.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    switch (state) {
      case State::kOutside:
        if (c == '-' && next == '-') {
          state = State::kLineComment;
          ++i;
        } else if (c == '/' && next == '*') {
          state = State::kBlockComment;
          ++i;
        } else if (c == '\'') {
          state = State::kSingle;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        } else if (c == ';' && depth == 0) {
          pieces.emplace_back(sql.substr(start, i - start));
          start = i + 1;
        }
        break;
      case State::kLineComment:
        if (c == '\n') state = State::kOutside;
        break;
      case State::kBlockComment:
        if (c == '*' && next == '/') {
          state = State::kOutside;
          ++i;
        }
        break;
      case State::kSingle:
        // A doubled quote, as in 'it''s', leaves the single-quoted state and enters it again at
        // once, so it needs no special case.
        if (c == '\'') state = State::kOutside;
        break;
      case State::kDouble:
        if (c == '"') state = State::kOutside;
        break;
    }
  }
  // Text after the last cut becomes a piece even when it is only white space, such as the "\n"
  // after "SELECT 1;"; an empty input gives no pieces.
  if (start < sql.size()) pieces.emplace_back(sql.substr(start));
  return pieces;
}

}  // namespace files
