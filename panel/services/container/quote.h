// Texts as error messages and log lines show them: a value in double quotes
// and a single character in single quotes, with backslash escapes for what
// would not print, so a stray blank or control byte stays visible.
#pragma once

#include <string>
#include <string_view>

namespace container {

std::string QuoteText(std::string_view s);
// cp is a Unicode code point; its UTF-8 form is kept when it prints.
std::string QuoteChar(char32_t cp);

// The next code point of s at *pos, advancing *pos; an invalid byte gives
// U+FFFD and advances by one.
char32_t NextCodePoint(std::string_view s, size_t* pos);

}  // namespace container
