// Error values shared by every package: an operation that can fail returns Result<T>, which holds either
// its value or an Error carrying a text. Error texts are behaviour where other code matches them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace ozmo::tools {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool Contains(std::string_view part) const { return text_.find(part) != std::string::npos; }

 private:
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

template <class... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

inline tl::unexpected<Error> Fail(const Error& e) { return tl::unexpected<Error>(e); }

// "context: strerror(err)", the form every errno failure takes.
Error ErrnoError(std::string_view context, int err);

}  // namespace ozmo::tools
