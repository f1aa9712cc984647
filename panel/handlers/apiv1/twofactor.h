// Enrolment helpers for authenticator apps: a new TOTP secret and the QR code
// picture the profile page shows for it. Codes themselves are checked by
// authops::VerifyGoogleAuthCode. Both functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace apiv1 {

// 16 Base32 characters (80 random bits, no padding). Fails only when the
// random source does, after logging a "[CRYPTO] " line.
base::Result<std::string> GenerateGoogleAuthSecret();

// The text as a QR code (level M, quiet zone of 4 modules) drawn as SVG with
// square modules of size / N pixels, N the module count with the quiet zone.
// Fails when the text does not fit into any QR code version.
base::Result<std::string> GenerateQRCodeSVG(std::string_view text, int size);

}  // namespace apiv1
