/*
 * Keeps live captchas in memory. New draws a random id and six digits and records them with the
 * clock's time and a sequence number. Verify removes the entry it checks, while Digits and Media
 * only read. Two maps under one mutex stay in step, since every insert and erase touches both:
 * entries_ by id and by_age_ by sequence, that is, in creation order. Time comes from the injected
 * clock, so tests can move it.
 */
#include "panel/services/authops/captcha.h"

#include <utility>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace authops {
namespace {

// n characters of alphabet drawn uniformly: bytes that would bias the
// remainder are thrown away and drawn again.
base::Result<std::string> RandomText(size_t n, std::string_view alphabet) {
  // The largest multiple of the alphabet size not above 256. For 62 characters, 256 % 62 = 8 gives
  // 248, so bytes 248-255 are rejected; for 10 digits it is 250.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  while (out.size() < n) {
    // Twice n bytes per round, so one round usually suffices; the loop draws again only when too
    // many were rejected.
    auto raw = crypto::RandomBytes(n * 2);
    if (!raw) return base::Fail(raw.error().Wrap("captcha random read"));
    for (unsigned char b : *raw)
      if (b < limit && out.size() < n) out += alphabet[b % alphabet.size()];
  }
  return out;
}

}  // namespace

CaptchaStore::CaptchaStore(base::Clock clock, size_t capacity, int64_t lifetime)
    : clock_(std::move(clock)), capacity_(capacity ? capacity : 1), lifetime_(lifetime) {}

// Walks from the oldest sequence and stops at the first entry still live. An entry created at 0
// with lifetime 600 stays at 600 and goes at 601.
void CaptchaStore::DropExpiredLocked(int64_t now) {
  while (!by_age_.empty()) {
    auto oldest = by_age_.begin();
    auto it = entries_.find(oldest->second);
    if (now - it->second.created <= lifetime_) return;
    entries_.erase(it);
    by_age_.erase(oldest);
  }
}

base::Result<std::string> CaptchaStore::New() {
  auto id = RandomText(kCaptchaIdLength, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  if (!id) return base::Fail(id.error());
  auto digits = RandomText(kCaptchaDigits, "0123456789");
  if (!digits) return base::Fail(digits.error());
  // The random draws and the clock read happen before the lock is taken.
  const int64_t now = clock_();
  std::lock_guard lock(mu_);
  DropExpiredLocked(now);
  // Expired entries are gone first; then the oldest live ones go until there is room. The
  // constructor keeps capacity at least 1, so this ends with space for one.
  while (entries_.size() >= capacity_) {
    auto oldest = by_age_.begin();
    entries_.erase(oldest->second);
    by_age_.erase(oldest);
  }
  // A repeated id fails rather than overwrite a live captcha.
  if (entries_.contains(*id)) return base::Fail("captcha id drawn twice");
  const uint64_t seq = next_seq_++;
  entries_[*id] = Entry{std::move(*digits), now, seq};
  by_age_[seq] = *id;
  return *id;
}

bool CaptchaStore::Verify(const std::string& id, std::string_view solution) {
  const int64_t now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // The entry is removed before expiry or answer is checked, so every check uses the id up.
  Entry e = std::move(it->second);
  by_age_.erase(e.seq);
  entries_.erase(it);
  if (now - e.created > lifetime_) return false;
  // The length is checked first, then the digits are compared with ConstantTimeEqual.
  return solution.size() == e.digits.size() && base::ConstantTimeEqual(e.digits, solution);
}

std::optional<std::string> CaptchaStore::Digits(const std::string& id) const {
  const int64_t now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // Expiry is checked here without removing the entry.
  if (it == entries_.end() || now - it->second.created > lifetime_) return std::nullopt;
  return it->second.digits;
}

base::Result<CaptchaMedia> CaptchaStore::Media(std::string_view file_name) const {
  // The last dot splits name and extension: "x.png.wav.txt" has ".txt", and "../x.png" looks up
  // the id "../x".
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return base::Fail(ErrCaptchaNotFound);
  const std::string_view ext = file_name.substr(dot);
  if (ext != ".png" && ext != ".wav") return base::Fail(ErrCaptchaNotFound);
  auto digits = Digits(std::string(file_name.substr(0, dot)));
  if (!digits) return base::Fail(ErrCaptchaNotFound);
  if (ext == ".png") {
    auto png = RenderCaptchaPNG(*digits);
    if (!png) return base::Fail(png.error());
    return CaptchaMedia{"image/png", std::move(*png)};
  }
  // The WAV renderer returns bytes directly, with no failure to pass on.
  return CaptchaMedia{"audio/x-wav", RenderCaptchaWAV(*digits)};
}

size_t CaptchaStore::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

CaptchaStore& GetCaptchas() {
  // A function-local static, built with the default clock, capacity and lifetime on first use.
  static CaptchaStore store;
  return store;
}

}  // namespace authops
