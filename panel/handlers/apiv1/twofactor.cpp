/*
 * Produces what an authenticator app needs to enrol: a random 16-character secret drawn from the
 * Base32 alphabet, and an SVG picture of a QR code built with libqrencode. The two functions share
 * no state; the profile flow would typically call the first and then render its text with the
 * second.
 */
#include "panel/handlers/apiv1/twofactor.h"

#include <fmt/format.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/base/log.h"
#include "pkg/crypto/crypto.h"

namespace apiv1 {

base::Result<std::string> GenerateGoogleAuthSecret() {
  // This is the standard Base32 alphabet. Each character carries the low 5 bits of one random byte
  // rather than being a Base32 encoding of the byte stream.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto raw = crypto::RandomBytes(16);
  if (!raw) {
    base::Logf("[CRYPTO] random read for the authenticator secret failed: {}", raw.error().message());
    return base::Fail("random read for the authenticator secret failed: {}", raw.error().message());
  }
  std::string secret;
  // The mask keeps the 5 low bits of each byte: 0xFF gives 31 ('7') and 0x20 gives 0 ('A'), so the
  // top 3 bits of every byte are discarded.
  for (unsigned char b : *raw) secret += kAlphabet[b & 0x1f];
  return secret;
}

base::Result<std::string> GenerateQRCodeSVG(std::string_view text, int size) {
  // The encoder reads a C string; an inner NUL would silently cut the text.
  if (text.find('\0') != std::string_view::npos) return base::Fail("qr encode: text holds a NUL byte");
  std::string input(text);
  // errno is cleared so that a failure which sets no errno reports "unknown failure" instead of a
  // stale error.
  errno = 0;
  // Version 0 lets libqrencode choose the smallest version that fits, and the final 1 makes
  // encoding case-sensitive; the unique_ptr frees the code on every return path.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                     QRcode_free);
  if (!qr) return base::Fail("qr encode: {}", errno ? std::strerror(errno) : "unknown failure");

  constexpr int kQuiet = 4;
  const int inner = qr->width;
  const int n = inner + 2 * kQuiet;
  // The pixel size of a module comes from integer division. For example, version 1 has width 21,
  // so n = 29; a size of 200 gives m = 6 and a 174-by-174 viewBox. A size below n gives m = 0.
  const int m = size >= n ? size / n : 0;
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\">", n * m,
                 n * m);
  // The white background also covers the quiet zone, which needs no rectangles of its own.
  fmt::format_to(std::back_inserter(out), "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>");
  // Modules are stored row by row, and bit 0 of each byte marks a dark module. Each dark module is
  // shifted by kQuiet modules on both axes.
  for (int y = 0; y < inner; ++y)
    for (int x = 0; x < inner; ++x)
      if (qr->data[y * inner + x] & 1)
        fmt::format_to(std::back_inserter(out), "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"black\"/>",
                       m * (x + kQuiet), m * (y + kQuiet), m, m);
  fmt::format_to(std::back_inserter(out), "</svg>");
  return fmt::to_string(out);
}

}  // namespace apiv1
