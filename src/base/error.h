// Error values.
//
// An Error is a cheap, immutable value: the empty Error means success; any
// other Error carries a message, the errors it wraps (zero, one, or several for
// "%w: %w" and Join) and an identity. Copies share one representation, so a
// copy of a sentinel is the sentinel: Is() compares identities through every
// level of wrapping. A typed payload (an SQLite result code, an exit status)
// can ride along and is reached with As<T>().
//
// Thread-safe: an Error never changes after it is made; copies may be passed
// between threads freely.
//
//   KEPLO_SENTINEL(ErrNotFound, "store: not found");  // at namespace scope
//   Error err = Errorf("store: open %s: %w", path, ErrNotFound);
//   if (Is(err, ErrNotFound)) ...
//
// A sentinel made with KEPLO_SENTINEL is constant-initialised: it costs the
// program's start nothing (no allocation, no text copied), which the helper
// modes that agents start on every tool call rely on. Its message becomes a
// string on first use.
#pragma once

#include <atomic>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/format.h"

namespace keplo {

class Error {
 public:
  // The text of a constant sentinel (KEPLO_SENTINEL): made at compile time,
  // its message string only on first use. It must live as long as the
  // program (a namespace-scope object).
  class Fixed {
   public:
    constexpr explicit Fixed(std::string_view text) noexcept : text_(text) {}
    Fixed(const Fixed&) = delete;
    Fixed& operator=(const Fixed&) = delete;
    const std::string& message() const noexcept;

   private:
    std::string_view text_;
    mutable std::atomic<const std::string*> made_{nullptr};
  };

  // Success.
  constexpr Error() noexcept = default;
  // The sentinel of a fixed text; every Fixed is one identity.
  constexpr explicit Error(const Fixed& fixed) noexcept : fixed_(&fixed) {}
  Error(const Error&) noexcept = default;
  Error& operator=(const Error&) noexcept = default;
  // A moved-from Error is success.
  Error(Error&& o) noexcept : rep_(std::move(o.rep_)), fixed_(std::exchange(o.fixed_, nullptr)) {}
  Error& operator=(Error&& o) noexcept {
    rep_ = std::move(o.rep_);
    fixed_ = std::exchange(o.fixed_, nullptr);
    return *this;
  }

  // A new error with this message and no cause (Go's errors.New). Every call
  // makes a new identity; keep sentinels in named constants.
  static Error New(std::string message);

  // An error with a message, wrapped causes and an optional typed payload.
  static Error Wrap(std::string message, std::vector<Error> causes);
  template <class T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e = Wrap(std::move(message), std::move(causes));
    auto rep = std::const_pointer_cast<Rep>(e.rep_);
    rep->payload = std::make_shared<const T>(std::move(payload));
    rep->payload_type = std::type_index(typeid(T));
    return e;
  }

  // Returns true iff this is an error (not success).
  explicit operator bool() const noexcept { return rep_ != nullptr || fixed_ != nullptr; }
  // Returns true iff this is success.
  bool ok() const noexcept { return !static_cast<bool>(*this); }

  // The full text of the error; empty on success.
  const std::string& message() const noexcept;
  // Same as message(); lets an Error print through %v and String() users.
  const std::string& String() const noexcept { return message(); }

  // The errors this one wraps directly (Go's Unwrap), in order.
  std::span<const Error> causes() const noexcept;

  // Identity: two Errors are equal iff they are copies of one made error.
  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.rep_ == b.rep_ && a.fixed_ == b.fixed_;
  }

  // The payload of this error itself (not of its causes), or null.
  const void* payload(std::type_index type) const noexcept;

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };
  std::shared_ptr<const Rep> rep_;  // a made error; null for success and sentinels
  const Fixed* fixed_ = nullptr;     // a constant sentinel's text
};

// Defines the constant sentinel `name` (declared `extern const Error name;`
// in a header) with the message text, at namespace scope in one .cpp file.
#define KEPLO_SENTINEL(name, text)                                \
  static constinit const ::keplo::Error::Fixed name##_fixed_{text}; \
  constinit const ::keplo::Error name { name##_fixed_ }

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Returns true iff err or any error it wraps, at any depth, is target.
// Is(success, success) is true, as in Go.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in err's tree (depth first), or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const void* p = err.payload(std::type_index(typeid(T)))) return static_cast<const T*>(p);
  for (const Error& c : err.causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Joins the non-empty errors into one whose text has one line per error and
// which Is() each of them (Go's errors.Join). All empty gives success.
Error Join(std::span<const Error> errs);
inline Error Join(std::initializer_list<Error> errs) { return Join(std::span<const Error>(errs.begin(), errs.size())); }

namespace fmtdetail {
Error MakeErrorf(std::string_view format, std::span<Arg> args);
}

// Formats a message with Go's verbs; every %w argument becomes a wrapped cause
// (Go's fmt.Errorf).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return fmtdetail::MakeErrorf(format, {});
  } else {
    fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)...};
    return fmtdetail::MakeErrorf(format, list);
  }
}

// Context errors, shared by every package.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace keplo
