// Error values shared by every package: an operation that can fail returns Result<T>, which holds either
// its value or an Error. An Error has a kind, which code switches on, and a text, which is for the logs and
// the wire; code never decides by comparing texts.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace ozmo::tools {

// What callers tell apart. Most errors are kOther: nothing decides on them, their text is all there is.
enum class ErrorKind : uint8_t {
  kOther,
  kNotFound,          // What was asked for does not exist (yet).
  kEndOfData,         // A stream or a file has no more bytes; not a failure for most readers.
  kRequestTimeout,    // No reply came in time; the request may be sent again.
  kConnectionClosed,  // The connection ended while a request waited for its reply.
  kBrokenPipe,        // A write found the peer gone.
  kUseOfClosed,       // The connection was used after it was closed on this side.
  kStop,              // An intended early stop of a walk, not a failure: not logged.
  kHelpRequested,     // The command line asked for the usage text.
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  const std::string& text() const { return text_; }
  // For tests that check a text's context; code decides by kind().
  bool Contains(std::string_view part) const { return text_.find(part) != std::string::npos; }

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string text_;
};

template <class T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(tl::expected<T, Error> e) : tl::expected<T, Error>(std::move(e)) {}  // NOLINT
  // The error's text; empty on success.
  std::string ErrorText() const { return this->has_value() ? std::string() : this->error().text(); }
};

inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

inline tl::unexpected<Error> Fail(ErrorKind kind, std::string_view text) {
  return tl::unexpected<Error>(Error(kind, std::string(text)));
}

template <class... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
tl::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Fail(kind, fmt::format(format, std::forward<Args>(args)...));
}

inline tl::unexpected<Error> Fail(const Error& e) { return tl::unexpected<Error>(e); }

// "context: strerror(err)", the form every errno failure takes; kOther.
Error ErrnoError(std::string_view context, int err);

}  // namespace ozmo::tools
