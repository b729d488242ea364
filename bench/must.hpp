#pragma once
// Benchmark set-up cannot go on after a failed step: the value of a Result,
// or an exception with the error's whole message.

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "utils/error.hpp"

namespace ravlin::bench {

template <typename T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().full_message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace ravlin::bench
