// What the agent says to its starter. Standard output carries the lines the
// panel's task engine and one-off node commands read (stage markers, bare
// progress numbers, "Error: ..." lines); log lines go to standard error with
// the date in front. Every writer of standard output goes through Print, so
// child output copied by Exec and the agent's own lines never split each
// other. Safe from any thread.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "pkg/base/error.h"

namespace vm {

// Writes the bytes to standard output at once (no buffering).
void Print(std::string_view text);
// Like Print, but first ends a line that earlier output left open, so the
// text starts a line of its own as the task engine needs for numbers.
void PrintLine(std::string_view line);
// Writes the bytes to standard error as they are, for output copied through.
void ToStderr(std::string_view text);

// The stage marker line the task engine takes "text" from as a stage name.
void Info(std::string_view stage);

// Prints "\nError: <text> (<file>#<line>)\n" naming the caller, ends the
// process with status 1.
[[noreturn]] void Err(const base::Error& err, std::source_location where = std::source_location::current());
// Prints "\nError: <message>\n", ends the process with status 1.
[[noreturn]] void Error(std::string_view message);
// One log line on standard error, then status 1.
[[noreturn]] void Fatal(std::string_view text);

// Decimal text to a number; empty text is 0 quietly, anything else that is
// not a whole decimal number in range is 0 with a log line.
int64_t ToInt64(std::string_view text);

}  // namespace vm
