// What a browser console says and how its terminal output is cut into
// messages (the message list is in console.h). Pure functions, apart from
// the socket, so that they can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace handlers {

// One browser message. Fields left out stay empty or 0; a field of the
// wrong type fails the whole message.
struct PTYMessage {
  std::string t, d;
  int64_t cols = 0, rows = 0;
};
base::Result<PTYMessage> DecodePTYMessage(std::string_view text);

// Terminal output may end inside a multi-byte character; that tail belongs
// to the next read. The length of the prefix of data to send now: all of it
// unless it ends with the valid start of an unfinished UTF-8 sequence.
size_t CompleteUTF8Prefix(std::string_view data);

}  // namespace handlers
