// Its own test program: the process-wide application handle is never stored
// here.
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/drift_notifications.hpp"

namespace ravlin::state::drift_notifications {
namespace {

TEST(DriftNotificationsWithoutHandle, FailureIsLoggedNotFatal) {
  shared_types::GitStatus st;
  st.files.push_back({"a.nix", {}});
  logging::LogCapture logs;
  maybe_notify(st, false);
  EXPECT_TRUE(logs.contains("Failed to send drift notification: App handle not initialized"));
}

}  // namespace
}  // namespace ravlin::state::drift_notifications
