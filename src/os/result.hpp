#pragma once
// What a call of this module gives back: its value, or the error number the
// system set when the call failed. Every call of the module is made once,
// here: an interrupted call (EINTR) is made again, and the caller never sees
// errno.

#include <cerrno>
#include <expected>
#include <utility>

namespace ravlin::os {

// The error number of a failed call (ENOENT, EACCES, ...).
struct Errno {
  int code = 0;

  constexpr Errno() noexcept = default;
  constexpr explicit Errno(int error) noexcept : code(error) {}
  // Copied member by member, not as bytes: g++ 12 takes the byte copy of a
  // Result that holds a value for a read of its unset error.
  constexpr Errno(const Errno& other) noexcept : code(other.code) {}
  constexpr Errno& operator=(const Errno& other) noexcept {
    code = other.code;
    return *this;
  }
  friend bool operator==(const Errno&, const Errno&) = default;
};

// std::expected<T, Errno>, which a caller cannot drop unread.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Errno> {
  using Base = std::expected<T, Errno>;

 public:
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};

// The failure of the call that has just set errno.
inline std::unexpected<Errno> last_error() { return std::unexpected(Errno{errno}); }

// A failure with the given error number.
inline std::unexpected<Errno> failure(int code) { return std::unexpected(Errno{code}); }

}  // namespace ravlin::os
