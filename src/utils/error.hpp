#pragma once
// Errors are values. An Error carries the message of its root cause and a
// chain of context sentences added as it travels up; its top-level message is
// the last context added (or the root message when there is none).

#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ravlin {

class Error {
 public:
  Error() : chain_{std::string{}} {}
  explicit Error(std::string message) : chain_{std::move(message)} {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Error for an operating-system failure: "<what>: <description> (os error N)".
  static Error from_errno(std::string_view what, int err);

  // Adds a context sentence; it becomes the top-level message.
  Error& add_context(std::string context) & {
    chain_.push_back(std::move(context));
    return *this;
  }
  Error&& add_context(std::string context) && {
    chain_.push_back(std::move(context));
    return std::move(*this);
  }

  // Adds one more sentence to the top-level message (utils::with_sentence),
  // which stays where it was in the chain.
  Error&& add_sentence(std::string_view sentence) &&;

  // The top-level message: what leaves a command or procedure.
  const std::string& message() const { return chain_.back(); }
  // The innermost message, where the failure began.
  const std::string& root_cause() const { return chain_.front(); }
  // Outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // The whole chain, outermost first, joined by ": ".
  std::string full_message() const;

  // A typed value that travels with the error (one per error), for callers
  // that need more than its text: the progress a failed agent run reached,
  // for example. Context added later keeps it; copies share it.
  template <typename T>
  Error&& with_payload(T value) && {
    payload_ = std::make_shared<const T>(std::move(value));
    payload_type_ = &typeid(T);
    return std::move(*this);
  }
  // The payload when it is a T; null otherwise.
  template <typename T>
  const T* payload() const {
    if (payload_type_ == nullptr || *payload_type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(payload_.get());
  }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;  // root cause first
  std::shared_ptr<const void> payload_;
  const std::type_info* payload_type_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Text of an operating-system error number as the system describes it,
// followed by " (os error N)".
std::string os_error_text(int err);

// Adds context to the error of a result, leaving a value untouched.
template <typename T>
Result<T> with_context(Result<T> r, std::string context) {
  if (!r) r.error().add_context(std::move(context));
  return r;
}

namespace detail {

// The value of a tried result as a new object: moved out of a temporary
// result, copied out of a named one. Handing it over through a function's
// return value keeps g++ from moving out of the result after its statement
// expression has ended, which it does for results built from temporaries
// when the standard library's assertions are on.
template <typename R>
std::remove_cvref_t<decltype(*std::declval<R>())> try_value(R&& result) {
  return *std::forward<R>(result);
}

}  // namespace detail

}  // namespace ravlin

// An Error formats as its whole chain, outermost first ("failed to read
// settings: No such file or directory (os error 2)"): log lines show where a
// failure began, not only its last context.
template <>
struct fmt::formatter<ravlin::Error> : fmt::formatter<std::string_view> {
  auto format(const ravlin::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.full_message(), ctx);
  }
};

// TRY(expr): evaluates a std::expected (a Result or any other error type);
// on error returns the error from the calling function (whose error type must
// be constructible from it), otherwise yields the value: moved out of a
// temporary result, copied out of a named one (which is left intact).
// TRY_VOID for an expected of void.
#define RAVLIN_CONCAT_INNER(a, b) a##b
#define RAVLIN_CONCAT(a, b) RAVLIN_CONCAT_INNER(a, b)
// The result being tried, as an rvalue only when the tried expression was one.
#define RAVLIN_FORWARD_TRY                                                          \
  ::std::forward<decltype(RAVLIN_CONCAT(_ravlin_try_, __LINE__))>(RAVLIN_CONCAT(_ravlin_try_, __LINE__))

#define TRY(expr)                                                                   \
  ({                                                                                \
    auto&& RAVLIN_CONCAT(_ravlin_try_, __LINE__) = (expr);                          \
    if (!RAVLIN_CONCAT(_ravlin_try_, __LINE__))                                     \
      return ::std::unexpected(RAVLIN_FORWARD_TRY.error());                         \
    ::ravlin::detail::try_value(RAVLIN_FORWARD_TRY);                                \
  })

#define TRY_VOID(expr)                                                              \
  do {                                                                              \
    auto&& RAVLIN_CONCAT(_ravlin_try_, __LINE__) = (expr);                          \
    if (!RAVLIN_CONCAT(_ravlin_try_, __LINE__))                                     \
      return ::std::unexpected(RAVLIN_FORWARD_TRY.error());                         \
  } while (0)

// TRY_CTX(expr, context): as TRY, adding a context sentence to the error.
#define TRY_CTX(expr, context)                                                      \
  ({                                                                                \
    auto&& RAVLIN_CONCAT(_ravlin_try_, __LINE__) = (expr);                          \
    if (!RAVLIN_CONCAT(_ravlin_try_, __LINE__))                                     \
      return ::std::unexpected<::ravlin::Error>(                                    \
          ::ravlin::Error(RAVLIN_FORWARD_TRY.error()).add_context(context));        \
    ::ravlin::detail::try_value(RAVLIN_FORWARD_TRY);                                \
  })
