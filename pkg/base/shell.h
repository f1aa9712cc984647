// The two fixed ways a value is put into a node shell command. Nothing else
// may build a command line from outside text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Always single-quoted; an inner quote becomes '\'' .
std::string ShellQuote(std::string_view arg);

// Quoted only when it holds a character outside [A-Za-z0-9_@%+=:,./-]; an
// inner quote becomes '"'"' . The empty text becomes '' so that an empty
// argument never vanishes from the command line.
std::string ShellQuoteIfNeeded(std::string_view arg);

// Each argument through ShellQuote, joined by blanks.
std::string ShellJoin(const std::vector<std::string>& args);

}  // namespace base
