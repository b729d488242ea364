/*
 * Drives a stand-alone model of daemon registration whose state lives in one JSON file. A plist
 * goes from not registered to requiring approval and then to enabled, and unregistering takes it
 * back to the start. Setters on the same object bring about the failures: an absent framework or a
 * refused registration. Errors come back as results whose message the callers can show.
 */
#include "platform/service_management.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.hpp"

namespace ravlin::platform {
namespace {

constexpr std::string_view kPlist = "com.example.helper.plist";

TEST(ServiceManagement, RegistrationWaitsForApprovalThenTheUserEnablesIt) {
  testing::TempDir tmp;
  // The state folder does not exist yet, so the first successful write has to create it.
  const ServiceManagement sm(tmp / "state" / "sm.json");
  EXPECT_EQ(sm.daemon_status(kPlist), kStatusNotRegistered);

  ASSERT_TRUE(sm.register_daemon(kPlist));
  EXPECT_EQ(sm.daemon_status(kPlist), kStatusRequiresApproval);
  EXPECT_EQ(sm.daemon_status("other.plist"), kStatusNotRegistered);

  ASSERT_TRUE(sm.set_status(kPlist, kStatusEnabled));
  ASSERT_TRUE(sm.register_daemon(kPlist));  // registering again keeps the approval
  EXPECT_EQ(sm.daemon_status(kPlist), kStatusEnabled);

  ASSERT_TRUE(sm.unregister_daemon(kPlist));
  EXPECT_EQ(sm.daemon_status(kPlist), kStatusNotRegistered);

  struct stat st {};
  ASSERT_EQ(::stat((tmp / "state" / "sm.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServiceManagement, WithoutTheFrameworkEveryCallFails) {
  testing::TempDir tmp;
  const ServiceManagement sm(tmp / "sm.json");
  ASSERT_TRUE(sm.set_available(false));
  auto status = sm.daemon_status(kPlist);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), kServiceManagementUnavailable);
  // The three calls run while the list is built, before the loop body checks the first result.
  for (const auto& r : {sm.register_daemon(kPlist), sm.unregister_daemon(kPlist), sm.open_login_items_settings()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kServiceManagementUnavailable);
  }
}

TEST(ServiceManagement, RefusedRegistrationCarriesTheSystemsText) {
  testing::TempDir tmp;
  const ServiceManagement sm(tmp / "sm.json");
  ASSERT_TRUE(sm.set_register_refusal("Operation not permitted"));
  auto r = sm.register_daemon(kPlist);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Operation not permitted");
  // A refused registration must leave no trace, or the daemon would appear to be waiting for
  // approval.
  EXPECT_EQ(sm.daemon_status(kPlist), kStatusNotRegistered);
  // Passing nullopt clears the refusal, so the same plist can be registered next.
  ASSERT_TRUE(sm.set_register_refusal(std::nullopt));
  EXPECT_TRUE(sm.register_daemon(kPlist));
}

TEST(ServiceManagement, LoginItemsRequestsAreCounted) {
  testing::TempDir tmp;
  const ServiceManagement sm(tmp / "sm.json");
  EXPECT_EQ(sm.login_items_openings(), 0);
  ASSERT_TRUE(sm.open_login_items_settings());
  ASSERT_TRUE(sm.open_login_items_settings());
  EXPECT_EQ(sm.login_items_openings(), 2);
}

TEST(ServiceManagement, UnreadableStateFailsAndIsLeftAlone) {
  testing::TempDir tmp;
  const auto file = tmp.write("sm.json", "not json");
  const ServiceManagement sm(file);
  auto status = sm.daemon_status(kPlist);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("service management state unreadable"), std::string::npos);
  EXPECT_FALSE(sm.register_daemon(kPlist));
  // Registering must not replace a file it could not parse, so the original text is still there.
  EXPECT_EQ(tmp.read("sm.json"), "not json");
}

}  // namespace
}  // namespace ravlin::platform
