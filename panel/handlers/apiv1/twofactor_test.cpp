#include "panel/handlers/apiv1/twofactor.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

using support::RunCommand;

TEST(GoogleAuthSecret, SixteenBase32CharactersThatAuthenticatorToolsAccept) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = GenerateGoogleAuthSecret();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(RE2::FullMatch(*s, "[A-Z2-7]{16}")) << *s;
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 20u);
  auto secret = GenerateGoogleAuthSecret().value();
  auto [code, rc] = RunCommand("oathtool --totp -b " + secret);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(RE2::FullMatch(base::Trim(code), "[0-9]{6}")) << code;
}

TEST(QRCodeSVG, VersionOneGeometry) {
  // "hello" fits version 1: 21 modules plus 4 of quiet zone on each side.
  auto svg = GenerateQRCodeSVG("hello", 200).value();
  EXPECT_TRUE(
      svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 174 174\">"
                      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>"
                      // Top-left corner of the finder pattern, right after the quiet zone.
                      "<rect x=\"24\" y=\"24\" width=\"6\" height=\"6\" fill=\"black\"/>"))
      << svg.substr(0, 300);
  EXPECT_TRUE(svg.ends_with("</svg>"));
  // Every dark module lies inside the 21x21 symbol.
  re2::StringPiece in(svg);
  int x, y, count = 0;
  while (RE2::FindAndConsume(&in, R"re(<rect x="(\d+)" y="(\d+)" width="6" height="6" fill="black"/>)re", &x, &y)) {
    EXPECT_EQ(x % 6, 0);
    EXPECT_GE(x, 24);
    EXPECT_LE(x, 24 + 20 * 6);
    EXPECT_GE(y, 24);
    EXPECT_LE(y, 24 + 20 * 6);
    ++count;
  }
  EXPECT_GT(count, 100);

  // Too small for one pixel per module: modules of 0 and an empty view box.
  EXPECT_TRUE(GenerateQRCodeSVG("hello", 28)
                  .value()
                  .starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 0 0\">"));
}

TEST(QRCodeSVG, TooLongTextIsAnError) {
  EXPECT_FALSE(GenerateQRCodeSVG(std::string(8000, 'x'), 200));
  EXPECT_FALSE(GenerateQRCodeSVG(std::string("a\0b", 3), 200));
}

TEST(QRCodeSVG, RenderedPictureDecodesToTheEnrolmentURI) {
  const std::string uri = "otpauth://totp/Tavrinx?secret=JBSWY3DPEHPK3PXP&issuer=panel.example:8443";
  auto svg = GenerateQRCodeSVG(uri, 200);
  ASSERT_TRUE(svg) << svg.error().message();
  auto dir = std::filesystem::temp_directory_path() / ("qr-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(base::WriteFileAtomic((dir / "code.svg").string(), *svg, 0600));
  // A real SVG renderer turns the picture into pixels, then a real reader scans it.
  auto [_, rc] =
      RunCommand("rsvg-convert -w 400 -b white -o " + (dir / "code.png").string() + " " + (dir / "code.svg").string());
  ASSERT_EQ(rc, 0) << "rsvg-convert (librsvg2-bin) is needed";
  auto [decoded, zrc] = RunCommand("zbarimg -q --raw " + (dir / "code.png").string());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(zrc, 0);
  EXPECT_EQ(base::Trim(decoded), uri);
}

}  // namespace
}  // namespace apiv1
