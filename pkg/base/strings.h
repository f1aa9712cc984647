// Small text helpers used across the tree: trimming, splitting, Base64 and hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The words between runs of white space (blanks, tabs, line ends), as
// column-padded tool output needs them; none for a blank text.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Standard alphabet; `pad` writes or requires "=" padding.
std::string Base64Encode(std::string_view data, bool pad = true);
// Strict: rejects characters outside the alphabet, wrong padding, and (when
// pad is true) lengths that are not a multiple of four.
std::optional<std::string> Base64Decode(std::string_view text, bool pad = true);
// URL-safe alphabet without padding (JWS and friends).
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view data);
std::optional<std::string> HexDecode(std::string_view text);

// Constant-time equality: every byte is examined whatever came before.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Decimal parse of a whole text; nothing for anything else.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace base
