/*
 * Checks how the helper's state in the system's service framework becomes a status, and how
 * registering, unregistering and opening the login items settings work. The tests steer a
 * ServiceManagement object, setting its status number or making it unavailable, and pass it to the
 * calls inside a ServiceHost. The status joins that state with whether anything exists at the
 * helper's socket path.
 */
#include "privileged_helper/service.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper::service {
namespace {

// The host shares services and holds a pointer to tasks, so it comes last: it is built after them
// and destroyed before them.
struct Fixture {
  testing::TempDir tmp;
  utils::TaskGroup tasks;  // joined before the folder goes
  std::shared_ptr<platform::ServiceManagement> services = std::make_shared<platform::ServiceManagement>(tmp /
                                                                                                        "sm.json");
  ServiceHost host{services, tmp / "helper.sock", &tasks};
};

TEST(HelperService, StatusFollowsTheFrameworksNumber) {
  struct Case {
    int number;
    bool registered, authorized;
    std::string detail;
  };
  // Of these numbers only 0 counts as not registered and only 1 as authorized; even notFound and
  // the unknown 7 are reported as registered.
  for (const auto& c : std::vector<Case>{{0, false, false, "notRegistered"},
                                         {1, true, true, "enabled"},
                                         {2, true, false, "requiresApproval"},
                                         {3, true, false, "notFound"},
                                         {7, true, false, "unknown"}}) {
    Fixture f;
    ASSERT_TRUE(f.services->set_status(kHelperPlistName, c.number));
    EXPECT_EQ(status(f.host),
              (HelperServiceStatus{"com.halvenbrix.ravlin.helper", true, c.registered, c.authorized, false, c.detail}))
        << c.number;
  }
}

TEST(HelperService, FrameworkErrorBecomesTheDetailAndALeftoverSocketCounts) {
  Fixture f;
  ASSERT_TRUE(f.services->set_available(false));
  f.tmp.write("helper.sock", "");  // any kind of file counts
  const auto s = status(f.host);
  EXPECT_EQ(wire::to_text(s), R"({"label":"com.halvenbrix.ravlin.helper","available":false,"registered":false,)"
                              R"("authorized":false,"socketAvailable":true,)"
                              R"("detail":"SMAppService is unavailable on this macOS version"})");
}

TEST(HelperService, RegistrationWaitsForApproval) {
  Fixture f;
  // A registered daemon still needs the user's approval, so a successful call must not be taken
  // for authorization.
  ASSERT_TRUE(macos::register_service(f.host));
  const auto s = status(f.host);
  EXPECT_TRUE(s.registered);
  EXPECT_FALSE(s.authorized);
  EXPECT_EQ(s.detail, "requiresApproval");
  ASSERT_TRUE(macos::unregister_service(f.host));
  EXPECT_EQ(status(f.host).detail, "notRegistered");
}

TEST(HelperService, LoginItemsOpenThroughTheFrameworkOrElseThroughOpen) {
  Fixture f;
  macos::open_login_items_settings(f.host);
  EXPECT_EQ(f.services->login_items_openings(), 1);

  // Without the framework: `open` with the settings address.
  const auto bin = f.tmp / "bin";
  std::filesystem::create_directories(bin);
  testing::write_script(bin, "open", "echo \"$@\" > '" + (f.tmp / "opened").string() + "'\n");
  testing::ScopedEnv env;
  // The folder with the recording script goes first, so that a search for `open` finds it before a
  // real one.
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  ASSERT_TRUE(f.services->set_available(false));
  macos::open_login_items_settings(f.host);
  f.tasks.wait_idle();  // `open` has run and is reaped
  EXPECT_EQ(f.tmp.read("opened"), "x-apple.systempreferences:com.apple.LoginItems-Settings.extension\n");
}

}  // namespace
}  // namespace ravlin::privileged_helper::service
