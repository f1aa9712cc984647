/*
 * Tests the captcha store on the form of its ids, single use, expiry at the lifetime bound,
 * eviction and media lookup, with FakeClock to move time. The rendered PNG and WAV are decoded
 * field by field here with the endian helpers and zlib. They are also written to a temporary file
 * and read by the external file command and, for the WAV, python3.
 */
#include "panel/services/authops/captcha.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "panel/services/authops/captcha_sounds.h"
#include "panel/services/authops/fake_clock_test.h"
#include "panel/services/authops/wav.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace authops {
namespace {

// Runs a shell command and returns its standard output, trimmed; it expects exit status 0 and
// returns "" when the command cannot start.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd;
  return base::Trim(out);
}

// Writes data to a file in a fresh temporary folder, removed with the object.
struct TempFile {
  std::filesystem::path dir, path;
  TempFile(const std::string& name, const std::string& data) {
    // The folder is named by process id, and the destructor removes it with all it holds.
    dir = std::filesystem::temp_directory_path() / ("captcha-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    path = dir / name;
    EXPECT_TRUE(base::WriteFileAtomic(path.string(), data, 0600));
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
};

// PNG stores integers big-endian; the WAV helpers below read little-endian.
uint32_t Be32(std::string_view s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}
uint32_t Le32(std::string_view s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t Le16(std::string_view s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }

TEST(CaptchaStore, AnAnswerIsAcceptedOnce) {
  CaptchaStore store;
  auto id = store.New();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(RE2::FullMatch(*id, "[A-Za-z0-9]{20}")) << *id;
  auto digits = store.Digits(*id);
  ASSERT_TRUE(digits);
  EXPECT_TRUE(RE2::FullMatch(*digits, "[0-9]{6}"));
  EXPECT_TRUE(store.Verify(*id, *digits));
  EXPECT_FALSE(store.Verify(*id, *digits)) << "the id is used up";
  EXPECT_FALSE(store.Digits(*id));

  // A wrong answer uses the id up as well, so one captcha gives one guess.
  auto other = store.New().value();
  const std::string right = *store.Digits(other);
  std::string wrong = right;
  // Changes the first digit, wrapping 9 to 0, so wrong always differs from right.
  wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
  EXPECT_FALSE(store.Verify(other, wrong));
  EXPECT_FALSE(store.Verify(other, right));

  // Answers of the wrong length are refused, and each still uses its id up, which leaves the store
  // empty below.
  for (const char* bad : {"", "12345", "1234567"}) {
    auto id3 = store.New().value();
    EXPECT_FALSE(store.Verify(id3, bad)) << bad;
  }
  EXPECT_FALSE(store.Verify("unknown", "123456"));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(CaptchaStore, IdsExpireAfterTenMinutes) {
  FakeClock clock;
  CaptchaStore store(clock.Fn());
  auto fresh = store.New().value(), stale = store.New().value();
  const std::string fresh_digits = *store.Digits(fresh), stale_digits = *store.Digits(stale);
  // At exactly the lifetime of 600 seconds a captcha is live; one second later it is gone.
  clock.now += kCaptchaLifetime;
  EXPECT_TRUE(store.Verify(fresh, fresh_digits)) << "still live at exactly ten minutes";
  clock.now += 1;
  EXPECT_FALSE(store.Digits(stale));
  EXPECT_FALSE(store.Media(stale + ".png"));
  EXPECT_FALSE(store.Verify(stale, stale_digits));
}

TEST(CaptchaStore, BoundedDroppingExpiredThenOldest) {
  FakeClock clock;
  // Capacity 2. Trace: a at 0, b at 500, c at 700, when a is 700 old and expired, so a goes. Then
  // d at 700 finds nothing expired and evicts b, the oldest.
  CaptchaStore store(clock.Fn(), 2);
  auto a = store.New().value();
  clock.now += 500;
  auto b = store.New().value();
  clock.now += 200;  // a has expired, b has not
  auto c = store.New().value();
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_FALSE(store.Digits(a));
  EXPECT_TRUE(store.Digits(b));
  auto d = store.New().value();  // full of live ones: the oldest goes
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_FALSE(store.Digits(b));
  EXPECT_TRUE(store.Verify(c, *store.Digits(c)));
  EXPECT_TRUE(store.Verify(d, *store.Digits(d)));

  CaptchaStore big(clock.Fn(), 100);
  // 1000 inserts into a store of capacity 100 must stay at 100.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(big.New());
  EXPECT_EQ(big.Size(), 100u);
}

TEST(CaptchaStore, MediaByExtensionOnly) {
  CaptchaStore store;
  auto id = store.New().value();
  auto png = store.Media(id + ".png");
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->content_type, "image/png");
  auto wav = store.Media(id + ".wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->content_type, "audio/x-wav");
  EXPECT_TRUE(store.Digits(id)) << "showing a captcha does not use it up";
  // A wrong extension, no extension, ".txt" after the last dot, an unknown id, an empty id and a
  // path prefix all fail as not found.
  for (std::string name : {id + ".gif", id, id + ".png.wav.txt", std::string("nosuchid.png"), std::string(".png"),
                           std::string("../") + id + ".png"}) {
    auto r = store.Media(name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(base::Is(r.error(), ErrCaptchaNotFound)) << name;
  }
}

TEST(CaptchaPicture, ValidPngOf240By80WithInk) {
  auto png = RenderCaptchaPNG("042917");
  ASSERT_TRUE(png) << png.error().message();
  const std::string& p = *png;
  // An 8-byte signature, a 25-byte IHDR chunk and a 12-byte IEND, so anything not larger has no
  // image data.
  ASSERT_GT(p.size(), 8u + 25 + 12);
  ASSERT_EQ(p.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Walk the chunks, checking each CRC, and inflate the image data.
  size_t at = 8;
  std::string idat, types;
  uint32_t w = 0, h = 0;
  while (at + 12 <= p.size()) {
    const uint32_t len = Be32(p, at);
    ASSERT_LE(at + 12 + len, p.size());
    const std::string type = p.substr(at + 4, 4);
    // The CRC covers the 4 type bytes and the chunk data.
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(p.data() + at + 4), len + 4));
    EXPECT_EQ(crc, Be32(p, at + 8 + len)) << type;
    if (type == "IHDR") {
      w = Be32(p, at + 8);
      h = Be32(p, at + 12);
      // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace all 0.
      EXPECT_EQ(p.substr(at + 16, 5), std::string("\x08\x02\x00\x00\x00", 5));
    }
    if (type == "IDAT") idat += p.substr(at + 8, len);
    types += type + " ";
    at += 12 + len;
  }
  EXPECT_EQ(at, p.size());
  EXPECT_EQ(types, "IHDR IDAT IEND ");
  EXPECT_EQ(w, 240u);
  EXPECT_EQ(h, 80u);
  // Each row is one filter byte plus 240 * 3 colour bytes: 721.
  std::string raw(80 * (1 + 240 * 3), '\0');
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()),
                       uLong(idat.size())),
            Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  int dark = 0;
  for (size_t y = 0; y < 80; ++y) {
    EXPECT_EQ(raw[y * 721], 0) << "filter byte of row " << y;
    for (size_t x = 0; x < 240; ++x) {
      const size_t o = y * 721 + 1 + x * 3;
      // A pixel counts as dark when its three channels sum below 300.
      if (uint8_t(raw[o]) + uint8_t(raw[o + 1]) + uint8_t(raw[o + 2]) < 300) ++dark;
    }
  }
  // Six digits of strokes 3-5 px wide cover a good share of the picture, but
  // far from all of it.
  EXPECT_GT(dark, 1500);
  // At most a third of the 19200 pixels, 6400.
  EXPECT_LT(dark, 240 * 80 / 3);

  TempFile f("c.png", p);
  // The file command must report exactly this type, size and colour format.
  EXPECT_EQ(RunCommand("file -b " + f.path.string()), "PNG image data, 240 x 80, 8-bit/color RGB, non-interlaced");
}

TEST(CaptchaSound, EveryDigitIsEmbedded) {
  for (int d = 0; d <= 9; ++d) {
    // Each recording is a spoken word: well over 0.2 s and under 1 s at 8 kHz.
    EXPECT_GT(DigitSound(d).size(), 1600u) << d;
    EXPECT_LT(DigitSound(d).size(), 8000u) << d;
  }
  EXPECT_TRUE(DigitSound(10).empty());
  EXPECT_TRUE(DigitSound(-1).empty());
}

TEST(CaptchaSound, ValidWavHeaderReadByOtherTools) {
  const std::string wav = RenderCaptchaWAV("123456");
  ASSERT_GT(wav.size(), kWavHeaderSize);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size field counts every byte after its first 8.
  EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(wav, 16), 16u);
  EXPECT_EQ(Le16(wav, 20), 1);  // PCM
  EXPECT_EQ(Le16(wav, 22), 1);  // mono
  EXPECT_EQ(Le32(wav, 24), 8000u);
  EXPECT_EQ(Le32(wav, 28), 8000u);
  EXPECT_EQ(Le16(wav, 32), 1);
  EXPECT_EQ(Le16(wav, 34), 8);
  EXPECT_EQ(wav.substr(36, 4), "data");
  const uint32_t samples = Le32(wav, 40);
  EXPECT_EQ(samples, wav.size() - kWavHeaderSize);
  size_t spoken = 0;
  for (char d : std::string("123456")) spoken += DigitSound(d - '0').size();
  // Every digit is followed by a pause of at least 0.3 s, so six digits add at least 14400 samples
  // to the spoken ones.
  EXPECT_GT(samples, spoken + 6 * 0.3 * 8000) << "every digit and its pause";

  TempFile f("c.wav", wav);
  EXPECT_EQ(RunCommand("file -b " + f.path.string()),
            "RIFF (little-endian) data, WAVE audio, Microsoft PCM, 8 bit, mono 8000 Hz");
  // Python's wave module must read one channel, one-byte samples, 8000 Hz and the same frame count
  // as the data chunk.
  EXPECT_EQ(RunCommand("python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); "
                       "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())' " +
                       f.path.string()),
            "1 1 8000 " + std::to_string(samples));
}

}  // namespace
}  // namespace authops
