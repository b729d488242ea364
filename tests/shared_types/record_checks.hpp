#pragma once
// Helpers for the record tests: both written forms of a value, and the
// message a read fails with.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "wire/record.hpp"

namespace ravlin::shared_types::checks {

// The compact text in field order (shell and procedure results, events) and
// the sorted form of the generic value (files, transcripts); the sorted form must
// be the compact one with its keys sorted at every depth.
template <typename T>
void expect_forms(const T& value, const std::string& compact, const std::string& sorted, std::string_view name = {}) {
  EXPECT_EQ(wire::to_text(value), compact) << name;
  EXPECT_EQ(wire::to_sorted_text(value), sorted) << name;
  EXPECT_EQ(wire::dump(nlohmann::json::parse(compact)), sorted) << name;
}

// The message of a read of a parsed value, or "(read)" when it succeeds.
template <typename T>
std::string value_error(const std::string& json) {
  auto r = wire::from_value<T>(nlohmann::json::parse(json));
  return r ? std::string("(read)") : r.error().message();
}

// The message of a read of front-end or stored text that refuses repeated keys.
template <typename T>
std::string input_error(std::string_view json) {
  auto r = wire::from_input_text<T>(json);
  return r ? std::string("(read)") : r.error().message();
}

template <typename T>
T read_value(const std::string& json) {
  auto r = wire::from_value<T>(nlohmann::json::parse(json));
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().message());
  return r ? *r : T{};
}

struct MessageCase {
  std::string input;
  std::string message;
};

}  // namespace ravlin::shared_types::checks
