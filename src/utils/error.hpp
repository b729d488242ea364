#pragma once
// Errors are values. An Error carries the message of its root cause and a
// chain of context sentences added as it travels up; its top-level message is
// the last context added (or the root message when there is none).

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os/result.hpp"

namespace ravlin {

// The payload of an Error::from_errno error: what it names (a path, say) and
// the error number, for callers that put the system's words in sentences of
// their own.
struct OsError {
  std::string what;
  int code = 0;
  bool operator==(const OsError&) const = default;
};

class Error {
 public:
  Error() : chain_{Link{}} {}
  explicit Error(std::string message) : chain_{Link{std::move(message)}} {}
  // The failure of a system call (os::Result): the system's text, "No such
  // file or directory (os error 2)", with the payload OsError. So TRY takes
  // an os::Result in a function that returns a Result.
  Error(os::Errno error) : Error(from_errno("", error.code)) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Error for an operating-system failure: "<what>: <description> (os error
  // N)", with the payload OsError.
  static Error from_errno(std::string_view what, int err);
  static Error from_errno(std::string_view what, os::Errno err) { return from_errno(what, err.code); }

  // Adds a context sentence; it becomes the top-level message.
  Error& add_context(std::string context) & {
    chain_.push_back(Link{std::move(context)});
    return *this;
  }
  Error&& add_context(std::string context) && {
    chain_.push_back(Link{std::move(context)});
    return std::move(*this);
  }

  // Adds a context sentence that already reads the current top-level message
  // ("Failed to spawn nixd: <message>. Is nixd installed?"): the caller is
  // shown that one sentence, the chain keeps the cause (and the payloads),
  // and the whole chain does not say the quoted message a second time.
  Error& rephrase(std::string message) & {
    chain_.push_back(Link{std::move(message), Quotes::Message});
    return *this;
  }
  Error&& rephrase(std::string message) && {
    chain_.push_back(Link{std::move(message), Quotes::Message});
    return std::move(*this);
  }

  // Adds a context sentence that already reads the whole chain under it
  // ("Failed to init git: {}" filled with the error itself): the caller is
  // shown that one sentence, the chain keeps the cause (and the payloads),
  // and the whole chain is that sentence alone.
  Error&& restate(std::string message) && {
    chain_.push_back(Link{std::move(message), Quotes::Chain});
    return std::move(*this);
  }

  // Adds one more sentence to the top-level message (utils::with_sentence),
  // which stays where it was in the chain.
  Error&& add_sentence(std::string_view sentence) &&;

  // The top-level message: what leaves a command or procedure.
  const std::string& message() const { return chain_.back().text; }
  // The innermost message, where the failure began.
  const std::string& root_cause() const { return chain_.front().text; }
  // Outermost first.
  std::vector<std::string> chain() const;
  // The whole chain, outermost first, joined by ": " (a message that the one
  // above it quotes is left out).
  std::string full_message() const;

  // Typed values that travel with the error, for callers that need more than
  // its text: the progress a failed agent run reached, or the kind of the
  // failure that a caller branches on (a cancelled run, a task group that is
  // shutting down), never recognised by its wording. One value per type (a
  // second of the same type replaces the first); context added later keeps
  // them; copies share them. Two errors compare their payloads by value
  // where the type compares, otherwise as the same object.
  template <typename T>
  Error&& with_payload(T value) && {
    set_payload(payload_of(std::move(value)));
    return std::move(*this);
  }
  template <typename T>
  Error& with_payload(T value) & {
    set_payload(payload_of(std::move(value)));
    return *this;
  }
  // The payload of type T; null when there is none.
  template <typename T>
  const T* payload() const {
    for (const Payload& p : payloads_) {
      if (*p.type == typeid(T)) return static_cast<const T*>(p.value.get());
    }
    return nullptr;
  }

  // Whether the whole chain has been written to the log already (a failed
  // command reports it once, as its "command error"), so that a layer
  // further up logs only the top-level message. Copies and added context
  // keep the mark; it takes no part in comparing errors.
  Error& mark_chain_logged() & {
    chain_logged_ = true;
    return *this;
  }
  Error&& mark_chain_logged() && {
    chain_logged_ = true;
    return std::move(*this);
  }
  bool chain_logged() const { return chain_logged_; }

  bool operator==(const Error& other) const { return chain_ == other.chain_ && payloads_ == other.payloads_; }

 private:
  // What a link's text reads of the chain under it.
  enum class Quotes : unsigned char {
    Nothing,
    Message,  // the top-level message under it
    Chain,    // the whole chain under it
  };
  struct Link {
    std::string text;
    Quotes quotes = Quotes::Nothing;
    bool operator==(const Link&) const = default;
  };
  struct Payload {
    const std::type_info* type = nullptr;
    std::shared_ptr<const void> value;
    // Compares two values of the type; null where the type does not compare.
    bool (*equal)(const void*, const void*) = nullptr;
    bool operator==(const Payload& other) const {
      if (*type != *other.type) return false;
      return value == other.value || (equal != nullptr && equal(value.get(), other.value.get()));
    }
  };
  template <typename T>
  static Payload payload_of(T value) {
    Payload p{&typeid(T), std::make_shared<const T>(std::move(value))};
    if constexpr (std::equality_comparable<T>) {
      p.equal = [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); };
    }
    return p;
  }
  void set_payload(Payload payload);

  std::vector<Link> chain_;  // root cause first
  std::vector<Payload> payloads_;
  bool chain_logged_ = false;
};

template <typename T, typename E = Error>
class Result;

namespace detail {
// What a result compares with as a whole, not as its value.
template <typename U>
inline constexpr bool is_outcome = false;
template <typename U, typename E>
inline constexpr bool is_outcome<std::expected<U, E>> = true;
template <typename E>
inline constexpr bool is_outcome<std::unexpected<E>> = true;
template <typename U, typename E>
inline constexpr bool is_outcome<Result<U, E>> = true;
}  // namespace detail

// The outcome of an operation that can fail: std::expected<T, Error>, and a
// type the compiler does not let a caller drop unread. A result that is
// deliberately ignored says so: `(void)remove_stale_file(path);  // reason`.
// Any std::expected<T, Error> converts to it.
//
// A failure is an Error. The few outcomes whose failure is a value of its
// own name it as E: the JSON reader's (wire::ReadResult, turned into an
// Error where a value leaves the reader) and the texts a frame answers its
// caller with (commands::Answer).
template <typename T, typename E>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  // Compares as the std::expected it is (equal values, or equal errors).
  // std::expected's own comparisons take a result for a plain value (and
  // would call two equal errors different) or are ambiguous for it.
  template <typename U>
  friend constexpr bool operator==(const Result& a, const Result<U, E>& b) {
    return static_cast<const Base&>(a) == static_cast<const std::expected<U, E>&>(b);
  }
  template <typename F>
  friend constexpr bool operator==(const Result& a, const std::unexpected<F>& b) {
    return static_cast<const Base&>(a) == b;
  }
  template <typename U>
  requires(!std::is_void_v<T> && !detail::is_outcome<U>) friend constexpr bool operator==(const Result& a,
                                                                                          const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A copy of `cause` under a new top-level message that reads the cause's own
// (Error::rephrase): the caller is shown the same sentence as before, and the
// chain keeps where the failure began.
//   if (!child) return fail(rephrased(child.error(), "Failed to spawn nixd: {}", child.error().message()));
template <typename... Args>
Error rephrased(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string message = fmt::format(f, std::forward<Args>(args)...);
  return Error(cause).rephrase(std::move(message));
}

// A copy of `cause` under a new top-level message that reads the whole chain
// of the cause (Error::restate): the caller is shown the same sentence as
// before, and the chain keeps where the failure began and its payloads.
//   if (!init) return fail(restated(init.error(), "Failed to init git: {}", init.error()));
template <typename... Args>
Error restated(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string message = fmt::format(f, std::forward<Args>(args)...);
  return Error(cause).restate(std::move(message));
}

// Text of an operating-system error number as the system describes it,
// followed by " (os error N)".
std::string os_error_text(int err);
inline std::string os_error_text(os::Errno err) { return os_error_text(err.code); }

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
#define RAVLIN_FORWARD_TRY \
  ::std::forward<decltype(RAVLIN_CONCAT(_ravlin_try_, __LINE__))>(RAVLIN_CONCAT(_ravlin_try_, __LINE__))

#define TRY(expr)                                                                                     \
  ({                                                                                                  \
    auto&& RAVLIN_CONCAT(_ravlin_try_, __LINE__) = (expr);                                            \
    if (!RAVLIN_CONCAT(_ravlin_try_, __LINE__)) return ::std::unexpected(RAVLIN_FORWARD_TRY.error()); \
    ::ravlin::detail::try_value(RAVLIN_FORWARD_TRY);                                                  \
  })

#define TRY_VOID(expr)                                                                                \
  do {                                                                                                \
    auto&& RAVLIN_CONCAT(_ravlin_try_, __LINE__) = (expr);                                            \
    if (!RAVLIN_CONCAT(_ravlin_try_, __LINE__)) return ::std::unexpected(RAVLIN_FORWARD_TRY.error()); \
  } while (0)

// TRY_CTX(expr, context): as TRY, adding a context sentence to the error.
#define TRY_CTX(expr, context)                                                                                     \
  ({                                                                                                               \
    auto&& RAVLIN_CONCAT(_ravlin_try_, __LINE__) = (expr);                                                         \
    if (!RAVLIN_CONCAT(_ravlin_try_, __LINE__))                                                                    \
      return ::std::unexpected<::ravlin::Error>(::ravlin::Error(RAVLIN_FORWARD_TRY.error()).add_context(context)); \
    ::ravlin::detail::try_value(RAVLIN_FORWARD_TRY);                                                               \
  })
