#pragma once
// An application for the feedback tests: folders under a temporary folder,
// a clock the test sets, the application data in "appdata", the bundle's
// secret-scanner rules, and a fake feedback endpoint on loopback that checks
// the device key and the content type and answers from a script.

#include <deque>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/app.hpp"
#include "platform/resources.hpp"
#include "storage/secrets.hpp"
#include "testing/loopback_server.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "utils/clock.hpp"

namespace ravlin::feedback::testing {

inline constexpr const char* kDeviceKey = "dk_live_feedback_0123456789";

class FakeFeedbackServer {
 public:
  FakeFeedbackServer() {
    server_.post("/api/feedback", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.get_header_value("x-api-key") != kDeviceKey ||
          req.get_header_value("Content-Type") != "application/json") {
        res.status = 401;
        return;
      }
      res.status = script_.empty() ? 201 : script_.front();
      if (script_.size() > 1) script_.pop_front();
      // A body the client must not need.
      res.set_content(R"({"id":"fb_1"})", "application/json");
    });
    server_.start();
  }
  // Statuses of the next replies; the last one repeats.
  void answer(std::deque<int> statuses) {
    std::lock_guard lock(mu_);
    script_ = std::move(statuses);
  }
  std::string origin() const { return server_.url(""); }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.body);
    return out;
  }

 private:
  ravlin::testing::LoopbackServer server_;
  std::mutex mu_;
  std::deque<int> script_;
};

struct FeedbackFixture {
  ravlin::testing::TempDir tmp{"ravlin-feedback"};
  ravlin::testing::ScopedEnv env;
  utils::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1714564800))};
  platform::AppHandle app;
  FakeFeedbackServer server;
  logging::LogCapture logs;

  FeedbackFixture()
      : app(platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path()), .clock = &clock})) {
    env.set("RAVLIN_APP_DATA_DIR", (tmp / "appdata").string());
    env.set("VITE_SERVER_URL", server.origin() + "/");
    env.unset("SUBMITTED_FEEDBACK_DSN");
    app.manage(std::make_shared<platform::ResourceDirectory>(
        platform::ResourceDirectory{std::filesystem::path(RAVLIN_SOURCE_DIR)}));
    EXPECT_TRUE(storage::secrets::set_secret_pref(app, storage::secrets::kRavlinDeviceApiKey, kDeviceKey));
  }
  ~FeedbackFixture() { app.shutdown(); }

  std::filesystem::path queue() const { return tmp / "appdata" / "report.json"; }
};

}  // namespace ravlin::feedback::testing
