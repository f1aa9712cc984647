/*
 * Parses image specs of the form "remote:alias" and checks them before they reach node commands.
 * ParseImageSpec trims the spec, allows only a fixed set of characters, rejects a leading "-" and
 * splits at the first colon. ValidateImageSpec also asks the node about specs for the "images" and
 * "docker" remotes. SplitAlias splits without checking anything.
 */
#include "panel/services/container/imagespec.h"

#include "panel/services/container/node.h"
#include "panel/services/container/quote.h"
#include "pkg/base/strings.h"

namespace container {
namespace {

// Spaces, quotes and other shell metacharacters are not in the set.
bool Allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '/' || c == ':' || c == '@' || c == '+' || c == '-';
}

}  // namespace

base::Result<ImageRef> ParseImageSpec(std::string_view spec) {
  std::string_view s = base::TrimView(spec);
  if (s.empty()) return base::Fail("image spec is required");
  for (size_t i = 0; i < s.size();) {
    // Decoding code points lets a multibyte character be reported as one character.
    char32_t c = NextCodePoint(s, &i);
    if (!Allowed(c)) return base::Fail("image spec contains illegal character {}", QuoteChar(c));
  }
  // A leading "-" would read as an option to the node's tool, quoted or not.
  if (s.starts_with("-")) return base::Fail("image spec cannot start with \"-\"");
  size_t colon = s.find(':');
  // With no colon the remote is empty, for example "debian/13" gives {"", "debian/13"}.
  if (colon == std::string_view::npos) return ImageRef{"", std::string(s)};
  if (colon == 0) return base::Fail("image spec cannot start with a colon");
  if (colon == s.size() - 1) return base::Fail("image spec is missing the alias after the colon");
  // Only the first colon splits, so "docker:nginx:1.27" gives remote "docker" and alias
  // "nginx:1.27".
  return ImageRef{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

base::Result<ImageRef> ValidateImageSpec(const std::string& host, std::string_view spec) {
  auto ref = ParseImageSpec(spec);
  if (!ref) return ref;
  // Specs for any other remote, or with no remote, are returned without asking the node.
  if (ref->remote != "images" && ref->remote != "docker") return ref;
  std::string trimmed = base::Trim(spec);
  if (auto checked = RunIncusImageInfo(host, trimmed); !checked)
    return base::Fail(checked.error().Wrap("incus image info " + trimmed));
  return ref;
}

// Unlike ParseImageSpec, this neither trims nor validates: "x:" yields an empty alias, and no
// colon yields an empty remote.
ImageRef SplitAlias(std::string_view alias) {
  size_t colon = alias.find(':');
  if (colon == std::string_view::npos) return ImageRef{"", std::string(alias)};
  return ImageRef{std::string(alias.substr(0, colon)), std::string(alias.substr(colon + 1))};
}

}  // namespace container
