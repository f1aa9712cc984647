// Errors are values. An Error carries a message chain built by wrapping
// ("select address: database is locked") and the identities of the fixed,
// package-level sentinels it was made from, so callers can test for a known
// failure through any amount of wrapping: Is(err, ErrUserNotFound).
// A sentinel may also carry a Kind, the broad class of failure that the
// answer to a caller depends on (a missing thing, a bad argument...); KindOf
// finds it through wrapping so that nobody has to read an error's text.
// Success is cheap: Result<T> is std::expected<T, Error>, Status is
// Result<void>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace base {

// The broad classes of failure. kUnknown is any failure nobody classified:
// callers treat it as an internal one.
enum class Kind {
  kUnknown,
  kNotFound,
  kInvalidArgument,
  kAlreadyExists,
  // The thing exists but its state forbids the change (a volume or a
  // registry still in use); retrying the same request fails the same way.
  kConflict,
  kPermissionDenied,
  kUnauthenticated,
  kUnavailable,
};

// A fixed user-facing failure. Define one per package at namespace scope:
//   inline const base::Sentinel ErrUserNotFound{"user not found", base::Kind::kNotFound};
// Identity is the object's address, never its text.
struct Sentinel {
  std::string_view text;
  Kind kind = Kind::kUnknown;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const Sentinel& s) : message_(s.text), sentinels_{&s} {}  // NOLINT: implicit by design

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // "context: message", keeping every sentinel of the cause.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }
  // A new message that still answers Is() for the cause's sentinels and for s.
  Error With(const Sentinel& s) const {
    Error e = *this;
    e.sentinels_.push_back(&s);
    return e;
  }
  bool Is(const Sentinel& s) const {
    for (auto* p : sentinels_)
      if (p == &s) return true;
    return false;
  }
  // The kind of the last classified sentinel added, so that With() can
  // reclassify a cause; kUnknown when none is.
  Kind kind() const {
    for (auto it = sentinels_.rbegin(); it != sentinels_.rend(); ++it)
      if ((*it)->kind != Kind::kUnknown) return (*it)->kind;
    return Kind::kUnknown;
  }

 private:
  std::string message_;
  std::vector<const Sentinel*> sentinels_;
};

inline bool Is(const Error& e, const Sentinel& s) { return e.Is(s); }
inline Kind KindOf(const Error& e) { return e.kind(); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }

template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps a failed result's error with context: return Wrap(r, "select address");
template <class T>
std::unexpected<Error> Wrap(const Result<T>& r, std::string_view context) {
  return std::unexpected<Error>(r.error().Wrap(context));
}

}  // namespace base
