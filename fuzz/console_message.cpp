// A browser console's messages, and the cut of terminal output into whole
// characters.
//
// Input: one message text; the same bytes are also taken as terminal output.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "panel/handlers/console_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)handlers::DecodePTYMessage(text);

  // Only the start of one unfinished character (at most three bytes) is
  // ever held back, and a held-back tail begins with a lead byte.
  size_t n = handlers::CompleteUTF8Prefix(text);
  if (n > size || size - n > 3) std::abort();
  if (n < size && static_cast<unsigned char>(text[n]) < 0xC2) std::abort();
  return 0;
}
