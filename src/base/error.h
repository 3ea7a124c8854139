// Errors as values: a lower-case text, optional wrapped causes, sentinels compared by identity,
// typed errors reachable through As<T>, and joined errors printed one per line.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvik::base {

class Error;

// The state behind an Error. Derive from it for typed errors (see As<T>).
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string text() const = 0;
  // Errors this one wraps, outermost first.
  virtual std::vector<Error> causes() const;
};

// An error value; the default-constructed Error is "no error". Copies share state, so a
// sentinel and its copies compare equal under Is.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  // The error's text; "<nil>" for no error (the %v form).
  std::string text() const { return impl_ ? impl_->text() : std::string("<nil>"); }
  const ErrorImpl* impl() const { return impl_.get(); }
  std::vector<Error> causes() const { return impl_ ? impl_->causes() : std::vector<Error>{}; }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with a fixed text. Each call makes a distinct error (use it for sentinels).
Error New(std::string text);

// An error with the given full text that wraps the given causes (Go's %w).
Error Wrap(std::string text, std::vector<Error> causes);

// Joins errors, skipping empty ones; the text is one line per error. No errors gives no error.
Error Join(std::vector<Error> errs);

// Whether err or anything it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// The first error of type T in err's chain, or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.impl())) return p;
  for (const Error& c : err.causes())
    if (auto* p = As<T>(c)) return p;
  return nullptr;
}

// Makes a typed error.
template <class T, class... A>
Error Make(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

namespace detail {
template <class T>
void collectCauses(std::vector<Error>& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (v) out.push_back(v);
  }
}
}  // namespace detail

// Formats with fmt syntax; every Error argument prints its text and is wrapped as a cause, so
// Errorf("config: {}", err) keeps err testable with Is and As.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  std::vector<Error> causes;
  (detail::collectCauses(causes, args), ...);
  std::string text = fmt::format(f, std::forward<A>(args)...);
  return Wrap(std::move(text), std::move(causes));
}

// An operating-system error (errno) with its strerror text, optionally prefixed by an operation.
class SysError : public ErrorImpl {
 public:
  SysError(int code, std::string op) : code_(code), op_(std::move(op)) {}
  int code() const { return code_; }
  std::string text() const override;

 private:
  int code_;
  std::string op_;
};
Error Errno(int code, std::string op = {});

// Shared sentinels.
extern const Error ErrEOF;               // "EOF": orderly end of a stream
extern const Error ErrUnexpectedEOF;     // "unexpected EOF": the end came inside a unit
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrDeadlineExceeded;  // "i/o timeout": an I/O deadline passed
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrContextDeadline;   // "context deadline exceeded"

}  // namespace halvik::base

template <>
struct fmt::formatter<halvik::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const halvik::base::Error& e, Ctx& ctx) const {
    std::string t = e.text();
    return fmt::formatter<std::string_view>::format(std::string_view(t), ctx);
  }
};
