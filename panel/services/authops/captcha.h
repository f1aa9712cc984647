// Captchas of six digits: a store of live captchas (id -> digits), their
// picture (PNG, 240x80) and their spoken form (WAV), for the login throttle.
// An id is used up by the first check of a solution against it, lives at most
// kCaptchaLifetime seconds, and the store holds at most its capacity: when
// full, expired captchas go first and then the oldest ones. The store is safe
// from any thread; the renderers are stateless.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace authops {

inline constexpr int kCaptchaDigits = 6;
inline constexpr int kCaptchaWidth = 240;
inline constexpr int kCaptchaHeight = 80;
inline constexpr int64_t kCaptchaLifetime = 600;
inline constexpr size_t kCaptchaCapacity = 10000;
inline constexpr size_t kCaptchaIdLength = 20;

inline const base::Sentinel ErrCaptchaNotFound{"captcha not found"};

// A file of a captcha: its content type and bytes.
struct CaptchaMedia {
  std::string content_type;
  std::string body;
};

class CaptchaStore {
 public:
  explicit CaptchaStore(base::Clock clock = base::SystemClock(), size_t capacity = kCaptchaCapacity,
                        int64_t lifetime = kCaptchaLifetime);

  // A new captcha of six random digits; answers its id.
  base::Result<std::string> New();
  // True when the captcha is live and solution is its digits. Any check uses
  // the id up, right or wrong.
  bool Verify(const std::string& id, std::string_view solution);
  // The digits of a live captcha, without using it up.
  std::optional<std::string> Digits(const std::string& id) const;
  // The picture or spoken form named "<id>.png" or "<id>.wav", drawn anew on
  // each call. ErrCaptchaNotFound for an unknown or expired id or another
  // extension.
  base::Result<CaptchaMedia> Media(std::string_view file_name) const;

  size_t Size() const;

 private:
  struct Entry {
    std::string digits;
    int64_t created;
    uint64_t seq;
  };
  void DropExpiredLocked(int64_t now);

  base::Clock clock_;
  const size_t capacity_;
  const int64_t lifetime_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::map<uint64_t, std::string> by_age_;  // creation order, for expiry and eviction
  uint64_t next_seq_ = 0;
};

// The process-wide store that the captcha routes and Login share.
CaptchaStore& GetCaptchas();

// The six digits drawn on a 240x80 picture with noise, as PNG bytes.
base::Result<std::string> RenderCaptchaPNG(std::string_view digits);
// The digits spoken one by one, as a WAV file (8 kHz, mono, 8-bit PCM).
std::string RenderCaptchaWAV(std::string_view digits);

}  // namespace authops
