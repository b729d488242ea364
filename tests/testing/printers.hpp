#pragma once
// How failing assertions show `std::expected` and `std::unexpected` (command
// answers, bodies' outcomes, `Result<T>`): the value
// or the error, printed the way GoogleTest prints that type (texts quoted,
// with their escapes), instead of the object's raw bytes, which hide the
// error text.
//
//   EXPECT_EQ(h.call("git_commit"), Answer("null"));
//   // Expected equality of these values:
//   //   h.call("git_commit")
//   //     Which is: error "nothing to commit"
//   //   Answer("null")
//   //     Which is: value "null"
//
// GoogleTest finds a printer through argument-dependent lookup, which for a
// type of namespace std reaches only std; so the printers are the library's
// own customisation point, a specialisation of its UniversalPrinter. Include
// this header in every test that compares such values, before the first
// comparison.

#include <gtest/gtest.h>

#include <expected>
#include <ostream>
#include <type_traits>

#include "utils/error.hpp"

namespace ravlin {

// An error as its whole chain, "context: cause" (the E of every Result<T>).
inline void PrintTo(const Error& error, std::ostream* os) {
  ::testing::internal::UniversalPrint(error.full_message(), os);
}

}  // namespace ravlin

namespace testing::internal {

template <typename T, typename E>
class UniversalPrinter<std::expected<T, E>> {
 public:
  static void Print(const std::expected<T, E>& outcome, std::ostream* os) {
    if (!outcome.has_value()) {
      *os << "error ";
      UniversalPrint(outcome.error(), os);
    } else if constexpr (std::is_void_v<T>) {
      *os << "value (void)";
    } else {
      *os << "value ";
      UniversalPrint(*outcome, os);
    }
  }
};

// A Result prints as the std::expected it is.
template <typename T, typename E>
class UniversalPrinter<::ravlin::Result<T, E>> : public UniversalPrinter<std::expected<T, E>> {};

template <typename E>
class UniversalPrinter<std::unexpected<E>> {
 public:
  static void Print(const std::unexpected<E>& failure, std::ostream* os) {
    *os << "error ";
    UniversalPrint(failure.error(), os);
  }
};

}  // namespace testing::internal
