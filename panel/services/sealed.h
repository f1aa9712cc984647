// Reading back values that are kept sealed at rest (the stored-secret form
// of secrets.h) but may still hold the plain text written before they were.
#pragma once

#include <string>
#include <string_view>

namespace services {

// Decrypted when the value is in the stored form (empty when that fails),
// otherwise the value itself. Such a plain value must not go through
// Decrypt: it can read as the older reversible form and come out as garbage.
std::string RevealSealed(std::string_view stored);

}  // namespace services
