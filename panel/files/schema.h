// The base schema file is written in PostgreSQL's dialect; these two text
// functions turn it into statements SQLite accepts. The conversion works
// line by line and only drops or rewrites whole constructs it recognises;
// everything else passes through untouched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace files {

// Drops GRANT, ALTER DEFAULT PRIVILEGES, CREATE EXTENSION and COMMENT ON
// lines and the END $$ line of a DO block, turns the DO $$ line into a
// comment (the block's body lines stay), reduces ALTER TABLE ... ADD COLUMN
// IF NOT EXISTS to ADD COLUMN, and strips CASCADE from DROP TABLE lines.
std::string StripSQLiteIncompatible(std::string_view schema);

// Splits SQL text at the semicolons that stand outside quotes, comments and
// parentheses. Pieces keep their comments and white space; the text after
// the last semicolon is one more piece when it is not empty. Dollar-quoted
// text is not recognised.
std::vector<std::string> SplitSQLStatements(std::string_view sql);

}  // namespace files
