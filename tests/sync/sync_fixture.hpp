#pragma once
// An application for the account tests: state under a temporary folder,
// the managed preferences, no web server configured unless a test sets one,
// and a capture of every log line (to show that no secret reaches one).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/managed_state.hpp"
#include "state/state_fixture.hpp"

namespace ravlin::sync::testing {

struct AccountFixture {
  ravlin::testing::StateFixture fx;
  logging::LogCapture logs;

  AccountFixture() {
    fx.env.unset_all({"VITE_SERVER_URL", "SUBMITTED_FEEDBACK_DSN"});
    EXPECT_TRUE(state::register_managed_state(fx.app));
  }

  const platform::AppHandle& app() const { return fx.app; }
  std::filesystem::path secret_file(std::string_view key) const { return fx.data_dir / "secrets" / key; }

  // No log line holds any of the texts.
  void expect_no_line_contains(const std::vector<std::string>& secrets) const {
    for (const auto& line : logs.lines())
      for (const auto& s : secrets) EXPECT_EQ(line.message.find(s), std::string::npos) << line.message;
  }
};

}  // namespace ravlin::sync::testing
