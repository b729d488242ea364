// A real browser against the bridge: a page of another origin (a second
// loopback server) tries to run a command with fetch. Headless Chromium
// (Debian's `chromium`, installed by scripts/setup) loads the page, which
// reports what its requests came to back to its own server.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/bridge.hpp"
#include "process/process.hpp"
#include "testing/loopback_server.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::platform {
namespace {

// The page knows the bridge's address and, at worst, its token. It tries a
// request with the token (which needs a preflight) and a simple one that a
// browser sends without asking, then reports both outcomes.
std::string attack_page(const std::string& bridge, const std::string& token) {
  return R"(<!doctype html><html><body><pre id="out">pending</pre><script>
(async () => {
  const results = {};
  try {
    const r = await fetch(")" +
         bridge + R"(/invoke/touch", {method: "POST",
        headers: {"Authorization": "Bearer )" +
         token + R"(", "Content-Type": "application/json"}, body: "{}"});
    results.withToken = "answered " + r.status;
  } catch (e) { results.withToken = "failed"; }
  try {
    const r = await fetch(")" +
         bridge + R"(/invoke/touch", {method: "POST", mode: "no-cors",
        headers: {"Content-Type": "text/plain"}, body: "{}"});
    results.simple = "answered " + r.type;
  } catch (e) { results.simple = "failed"; }
  document.getElementById("out").textContent = JSON.stringify(results);
  await fetch("/report", {method: "POST", body: JSON.stringify(results)});
})();
</script></body></html>)";
}

struct Report {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> body;
};

class BrowserAgainstBridge : public ::testing::Test {
 protected:
  // Serves the page for a bridge, loads it in Chromium and answers the
  // page's report, or nothing when it never came.
  std::optional<std::string> visit(const std::vector<std::string>& allowed_origins, std::atomic<int>& touched) {
    // Both outlive the page server, whose handlers use them.
    std::string page;
    Report report;
    testing::LoopbackServer page_server;
    testing::TempDir tmp;
    auto app = AppHandle::create({.folders = UserFolders::under(tmp.path())});
    BridgeOptions options;
    options.endpoint_file = tmp / "bridge.json";
    options.allowed_origins = allowed_origins;
    options.commands.emplace("touch", [&touched](std::string_view, std::stop_token) -> CommandResult {
      ++touched;
      return std::string("null");
    });
    auto bridge = Bridge::start(app, std::move(options));
    EXPECT_TRUE(bridge);
    if (!bridge) return std::nullopt;
    // Written before the page server's thread starts, which orders it before
    // every handler that reads it.
    page = attack_page((*bridge)->origin(), (*bridge)->token());
    page_server.get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    page_server.post("/report", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(report.mu);
      report.body = req.body;
      report.cv.notify_all();
      res.set_content("ok", "text/plain");
    });
    page_server.start();

    process::Command chromium("chromium",
                              {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                               "--disable-background-networking", "--disable-component-update", "--disable-sync",
                               "--user-data-dir=" + (tmp / "profile").string(), page_server.url("/")});
    chromium.env = testing::base_environment(tmp.path());
    auto browser = process::Child::spawn(chromium, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
    EXPECT_TRUE(browser) << (browser ? "" : browser.error().full_message());
    std::optional<std::string> answer;
    if (browser) {
      std::unique_lock lock(report.mu);
      report.cv.wait_for(lock, std::chrono::seconds(120), [&] { return report.body.has_value(); });
      answer = report.body;
      lock.unlock();
      browser->kill();
      (void)browser->wait();
    }
    app.shutdown();
    page_server.stop();
    return answer;
  }
};

TEST_F(BrowserAgainstBridge, APageOfAnotherOriginCannotRunACommand) {
  logging::LogCapture capture;
  std::atomic<int> touched = 0;
  const auto report = visit({}, touched);
  ASSERT_TRUE(report) << "the page never reported";
  const auto results = nlohmann::json::parse(*report);
  // With the token the browser asks first and is refused; the simple
  // request is sent, refused, and its answer is never shown to the page.
  EXPECT_EQ(results.at("withToken"), "failed");
  EXPECT_EQ(results.at("simple"), "answered opaque");
  EXPECT_EQ(touched, 0);
  EXPECT_TRUE(capture.contains("[bridge] refused OPTIONS /invoke/touch: origin"));
  EXPECT_TRUE(capture.contains("[bridge] refused POST /invoke/touch: origin"));
}

}  // namespace
}  // namespace ravlin::platform
