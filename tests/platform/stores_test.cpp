/*
 * Covers the three stores that keep application data on disk: the JSON key-value store, the secret
 * files and the keychain. The key-value store works in memory and reaches the disk on save, while
 * the other two write on each set. Results separate a missing entry, which is a success holding
 * nullopt, from a real failure. File and folder modes are checked as well, since the data must
 * stay readable by its owner only.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/app.hpp"
#include "platform/kv_store.hpp"
#include "platform/secret_files.hpp"
#include "testing/temp_dir.hpp"
#include "utils/clock.hpp"

namespace ravlin::platform {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives entries in no particular order. Comparing the full list
// also reveals leftover temporary files.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The clock is passed as a pointer, so a clock given here must outlive the application that uses
// it.
AppHandle test_app(const testing::TempDir& tmp, const utils::Clock* clock = &utils::real_clock()) {
  return AppHandle::create({.folders = UserFolders::under(tmp.path()), .clock = clock});
}

TEST(KvStore, BareNameLivesInTheAppDataFolderAndIsSharedPerFile) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  auto store = app.store("settings.json").value();
  const fs::path file = tmp / ".local/share/com.halvenbrix.ravlin/settings.json";
  EXPECT_EQ(store->path(), file);
  EXPECT_EQ(app.store(file).value(), store);  // same file, same in-memory copy
  EXPECT_NE(app.store(tmp / "other.json").value(), store);

  store->set("promptHistory", nlohmann::json::array({"b", "a"}));
  store->set("webAccountId", "acc-1");
  EXPECT_FALSE(fs::exists(file));  // nothing is written before save
  ASSERT_TRUE(store->save());
  // Pins the exact bytes on disk: an indent of two spaces and no newline at the end.
  EXPECT_EQ(testing::read_file(file),
            "{\n  \"promptHistory\": [\n    \"b\",\n    \"a\"\n  ],\n  \"webAccountId\": \"acc-1\"\n}");
  EXPECT_EQ(ravlin::testing::file_mode(file), 0600);
  EXPECT_EQ(ravlin::testing::file_mode(file.parent_path()), 0700);
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.json"});  // no temporary left

  // A new process (a new application) reads what was saved.
  auto again = test_app(tmp).store("settings.json").value();
  // The second application has no copy of the store in memory, so this value can only come from
  // the file.
  EXPECT_EQ(again->get("webAccountId"), nlohmann::json("acc-1"));
  EXPECT_TRUE(again->erase("webAccountId"));
  // erase tells whether the key was there, so the second call returns false.
  EXPECT_FALSE(again->erase("webAccountId"));
  EXPECT_EQ(again->get("webAccountId"), std::nullopt);
  EXPECT_EQ(again->keys(), std::vector<std::string>{"promptHistory"});
}

TEST(KvStore, UnreadableFileIsMovedAsideNotOverwritten) {
  testing::TempDir tmp;
  // A fixed time makes the suffix of the moved file predictable.
  utils::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  auto app = test_app(tmp, &clock);
  // The first text is not JSON at all; the second is valid JSON but an array, and a store needs an
  // object at the top.
  for (const char* bad : {"{not json", "[1, 2]"}) {
    const fs::path file = tmp.write("store.json", bad);
    // Capturing starts before the store is opened, because opening is what logs the move.
    logging::LogCapture capture;
    auto store = app.store(file).value();
    EXPECT_EQ(store->keys(), std::vector<std::string>{});
    const fs::path aside = tmp / "store.json.unreadable-1700000000";
    EXPECT_EQ(testing::read_file(aside), bad);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(capture.contains("moved it to " + aside.string()));
    // The clock stands still, so the next round moves its file to this same name. Removing it
    // keeps the rounds apart.
    fs::remove(aside);
    app = test_app(tmp, &clock);  // a fresh application opens the file again
  }
}

TEST(KvStore, FileThatCannotBeReadIsAnError) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "store.json");  // a folder where the file should be
  auto r = KvStore::open(tmp / "store.json");
  ASSERT_FALSE(r.has_value());
  // A path that cannot be read is reported as an error, unlike bad content, which is moved aside
  // so that the store starts empty.
  EXPECT_EQ(r.error().message(), "failed to open store " + (tmp / "store.json").string());
}

TEST(SecretFileStore, FilesArePrivateAndWrittenWhole) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "secrets");
  // The folder is deliberately opened to others, so the 0700 found later shows that the store
  // narrowed it.
  fs::permissions(tmp / "secrets", fs::perms(0755));
  SecretFileStore store(tmp / "secrets");
  // A secret that was never set is a success with no value, not an error.
  EXPECT_EQ(store.get("openaiApiKey").value(), std::nullopt);
  ASSERT_TRUE(store.set("openaiApiKey", "sk-one"));
  ASSERT_TRUE(store.set("openaiApiKey", "sk-two"));
  EXPECT_EQ(store.get("openaiApiKey").value(), "sk-two");
  EXPECT_EQ(testing::read_file(tmp / "secrets/openaiApiKey"), "sk-two");  // no trailing newline
  EXPECT_EQ(ravlin::testing::file_mode(tmp / "secrets/openaiApiKey"), 0600);
  EXPECT_EQ(ravlin::testing::file_mode(tmp / "secrets"), 0700);  // narrowed
  // Overwriting leaves a single file, with no temporary beside it.
  EXPECT_EQ(names_in(tmp / "secrets"), std::vector<std::string>{"openaiApiKey"});
  ASSERT_TRUE(store.remove("openaiApiKey"));
  ASSERT_TRUE(store.remove("openaiApiKey"));  // already gone: no error
  EXPECT_EQ(store.get("openaiApiKey").value(), std::nullopt);
}

TEST(SecretFileStore, MissingFoldersAreCreatedPrivate) {
  testing::TempDir tmp;
  SecretFileStore store(tmp / "a/secrets");
  ASSERT_TRUE(store.set("k", "v"));
  // The parent created on the way is private too, not just the last folder.
  EXPECT_EQ(ravlin::testing::file_mode(tmp / "a"), 0700);
  EXPECT_EQ(ravlin::testing::file_mode(tmp / "a/secrets"), 0700);
}

TEST(SecretFileStore, RefusesNamesThatAreNotPlainFileNames) {
  testing::TempDir tmp;
  SecretFileStore store(tmp / "secrets");
  // Names become file names directly, so anything that could point to a folder or outside the
  // store is refused, for reading as well as writing.
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_FALSE(store.set(name, "v").has_value()) << name;
    EXPECT_FALSE(store.get(name).has_value()) << name;
  }
  // This is where ../x would have ended up, seen from the secrets folder.
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

TEST(SecretFileStore, TextThatIsNotUtf8IsAnError) {
  testing::TempDir tmp;
  // The bytes ff and fe never occur in UTF-8, so the read must fail rather than return damaged
  // text.
  tmp.write("secrets/bad", "\xff\xfe");
  auto r = SecretFileStore(tmp / "secrets").get("bad");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("valid UTF-8"), std::string::npos);
}

TEST(Keychain, EncodesNamesWithoutCollisions) {
  struct Case {
    const char* name;
    const char* file;
  };
  // A dot becomes %2E and a slash %2F, their hex codes, while an underscore stays. So a.b, a_b and
  // a/b get three different files, and two dots turn into a plain name instead of the parent
  // folder.
  const Case cases[] = {
      {"openaiApiKey", "openaiApiKey"},
      {"a.b", "a%2Eb"},
      {"a_b", "a_b"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {"", "%"},
      {"com.halvenbrix.ravlin", "com%2Ehalvenbrix%2Eravlin"},
  };
  for (const auto& c : cases) EXPECT_EQ(Keychain::encode_name(c.name), c.file) << c.name;
}

TEST(Keychain, GenericPasswordsLiveInPrivateFilesUnderTheAppDataFolder) {
  testing::TempDir tmp;
  auto app = test_app(tmp);
  auto keychain = app.keychain().value();
  const std::string service = "com.halvenbrix.ravlin";
  EXPECT_EQ(keychain.get_password(service, "ravlinSyncSecret").value(), std::nullopt);
  ASSERT_TRUE(keychain.set_password(service, "ravlinSyncSecret", "s3cret"));
  EXPECT_EQ(keychain.get_password(service, "ravlinSyncSecret").value(), "s3cret");
  const fs::path root = tmp / ".local/share/com.halvenbrix.ravlin/keychain";
  // The service name is encoded into a folder and the account name into a file inside it.
  const fs::path file = root / "com%2Ehalvenbrix%2Eravlin/ravlinSyncSecret";
  EXPECT_EQ(testing::read_file(file), "s3cret");
  EXPECT_EQ(ravlin::testing::file_mode(file), 0600);
  EXPECT_EQ(ravlin::testing::file_mode(root), 0700);
  EXPECT_EQ(ravlin::testing::file_mode(file.parent_path()), 0700);
  // The same account under another service is a separate entry, so nothing is found.
  EXPECT_EQ(keychain.get_password("other.service", "ravlinSyncSecret").value(), std::nullopt);
  ASSERT_TRUE(keychain.delete_password(service, "ravlinSyncSecret"));
  // Deleting again succeeds, so callers need not check first whether the entry exists.
  ASSERT_TRUE(keychain.delete_password(service, "ravlinSyncSecret"));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace ravlin::platform
