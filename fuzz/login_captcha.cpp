// What a login form hands to the captcha and second-factor checks: a
// captcha's file name ("<id>.png", "<id>.wav"), a typed solution, and an
// authenticator secret and code.
//
// Input: "FILE NAME\nSOLUTION\nSECRET\nCODE". A leading "@" of the file
// name stands for the live captcha's id, so its pictures and sounds are
// drawn too; a solution "@" is its digits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "panel/services/authops/captcha.h"
#include "panel/services/authops/totp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view file_in = fuzz::Line(rest), solution_in = fuzz::Line(rest), secret = fuzz::Line(rest),
                   code = fuzz::Line(rest);
  const base::Clock clock = [] { return int64_t{1'750'000'000}; };

  authops::CaptchaStore store(clock, 4);
  auto id = store.New();
  if (!id) std::abort();
  auto digits = store.Digits(*id);
  if (!digits) std::abort();
  std::string file(file_in), solution(solution_in);
  if (file.starts_with('@')) file.replace(0, 1, *id);
  if (solution == "@") solution = *digits;

  auto media = store.Media(file);
  // Only the live id with one of the two extensions names a file.
  bool named = file == *id + ".png" || file == *id + ".wav";
  if (media.has_value() != named || (named && media->body.empty())) std::abort();
  bool right = solution == *digits;
  if (store.Verify(*id, solution) != right) std::abort();
  if (store.Verify(*id, *digits)) std::abort();  // used up by the first check
  (void)store.Verify(file, solution);

  (void)authops::Base32Decode(secret);
  (void)authops::VerifyGoogleAuthCode(secret, code, clock);
  return 0;
}
