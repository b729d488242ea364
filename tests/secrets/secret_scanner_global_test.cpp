#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "logging/capture.hpp"
#include "platform/app.hpp"
#include "platform/resources.hpp"
#include "secrets/secret_scanner.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::secrets::secret_scanner {
namespace {

namespace fs = std::filesystem;
using ravlin::testing::TempDir;

TEST(ApplicationResourceDir, ShellDirectoryOrTheBundleAroundTheExecutable) {
  EXPECT_EQ(*application_resource_dir(fs::path("/shell/res"), fail("no exe")), fs::path("/shell/res"));
  EXPECT_EQ(*application_resource_dir(std::nullopt, fs::path("/Apps/ravlin.app/Contents/MacOS/ravlin")),
            fs::path("/Apps/ravlin.app/Contents/Resources"));
  struct Case {
    Result<fs::path> exe;
    const char* error;
  } cases[] = {
      {fail("no /proc"), "Failed to get resource directory"},
      {fs::path(""), "binary has a parent directory (Contents/MacOS)"},
      {fs::path("/"), "binary has a parent directory (Contents/MacOS)"},
      {fs::path("ravlin"), "binary grandparent directory (Contents)"},
  };
  for (const auto& c : cases) {
    auto dir = application_resource_dir(std::nullopt, c.exe);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), c.error);
  }
}

TEST(LoadApplicationScanner, ReadsTheBundleRuleFile) {
  TempDir bundle;
  bundle.write("Contents/Resources/resources/gitleaks.toml", compiled_in_rules());
  logging::LogCapture capture;
  auto scanner = load_application_scanner(bundle / "Contents/Resources");
  ASSERT_TRUE(scanner) << scanner.error().message();
  EXPECT_GT(scanner->rule_count(), 100u);
  EXPECT_TRUE(capture.contains("[secret_scanner] initialized secrets scanner"));
}

// Feedback goes off the machine: a broken rule file must stop it rather
// than let it through unredacted.
TEST(LoadApplicationScanner, InstallationFaultsAreErrors) {
  struct Case {
    std::optional<std::string> file;
    const char* error;
  } cases[] = {
      {std::nullopt, "Could not read gitleaks.toml from bundle"},
      {std::string("title = \"x\"\n\xff\xfe"), "Could not read gitleaks.toml from bundle"},
      {std::string("[[rules]\nid ="), "Failed to parse gitleaks config: "},
      {std::string("title = \"no rules\"\n"), "Failed to parse gitleaks config: missing field `rules`"},
      {std::string("[[rules]]\nid = \"bad\"\nregex = '''a{2}{3}'''\n"), "gitleaks.toml holds no usable rule"},
  };
  for (const auto& c : cases) {
    TempDir res;
    if (c.file) res.write("resources/gitleaks.toml", *c.file);
    logging::LogCapture capture;
    auto scanner = load_application_scanner(res.path());
    ASSERT_FALSE(scanner) << c.error;
    EXPECT_TRUE(scanner.error().message().starts_with(c.error)) << scanner.error().message();
    if (std::string_view(c.error).starts_with("Failed to parse")) {
      EXPECT_TRUE(capture.contains("Failed to parse gitleaks config: "));
    }
  }
  TempDir dir_instead;
  fs::create_directories(dir_instead / "resources/gitleaks.toml");
  EXPECT_FALSE(load_application_scanner(dir_instead.path()));
}

// The process-wide scanner: a failed build leaves it unbuilt (the next call
// tries again); concurrent first users share one build; later calls return
// the same scanner whatever they pass.
TEST(SecretScannerGlobal, BuiltOnceAfterFailuresAndShared) {
  TempDir good, empty;
  good.write("resources/gitleaks.toml", compiled_in_rules());
  logging::LogCapture capture;

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto s = SecretScanner::global(empty.path());
      if (!s && s.error().message() == "Could not read gitleaks.toml from bundle") ++failures;
    });
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(failures.load(), 4);

  std::mutex mu;
  std::set<const SecretScanner*> seen;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto s = SecretScanner::global(good.path());
      ASSERT_TRUE(s);
      std::lock_guard lock(mu);
      seen.insert(*s);
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), 1u);
  auto again = SecretScanner::global(empty.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *seen.begin());
  EXPECT_EQ((*again)
                ->redact_string("GITHUB_TOKEN=gh"
                                "p_" +
                                std::string(36, 'a'))
                .first,
            "GITHUB_TOKEN=[REDACTED]");

  int built = 0, timed = 0;
  for (const auto& m : capture.messages()) {
    built += m == "[secret_scanner] initialized secrets scanner";
    timed += m.starts_with("\u23F1\uFE0F  [SecretScanner::global] took ");
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(timed, 5);  // four failed builds and the one that succeeded
}

// The application handle's scanner comes from the shell's resource
// directory when the shell gives one (each test runs in a process of its
// own, where the scanner is not built yet).
TEST(SecretScannerGlobal, ApplicationHandleUsesTheShellsResourceDirectory) {
  TempDir data, resources;
  resources.write("resources/gitleaks.toml", compiled_in_rules());
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(data.path())});
  app.manage(std::make_shared<platform::ResourceDirectory>(platform::ResourceDirectory{resources.path()}));
  auto scanner = SecretScanner::global(app);
  ASSERT_TRUE(scanner) << scanner.error().message();
  EXPECT_GT((*scanner)->rule_count(), 0u);
}

}  // namespace
}  // namespace ravlin::secrets::secret_scanner
