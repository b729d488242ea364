/*
 * Runs ensure_age_key against the real age-keygen and against fake scripts, inside a temporary
 * home. Without a key file variable, a call uses a key already under the home or makes one in
 * .config/sops/age, then derives its recipient. A non-empty variable must name an existing file,
 * and a bad value is refused without making a key. Calls within a test share one temporary folder,
 * so what an earlier call left on disk is the starting point of the next.
 */
#include "evolve/age.hpp"

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::age {
namespace {

namespace fs = std::filesystem;

// The real age-keygen, found where Debian installs it.
constexpr const char* kSystemPath = "/usr/bin:/bin";

// An absent key_file stands for the variable being unset, which differs from an empty string, the
// variable set to nothing. The home folder is named here but not created, so ensure_age_key meets
// a home that may not exist yet.
AgeKeyEnvironment environment(const ravlin::testing::TempDir& tmp, std::optional<std::string> key_file = std::nullopt,
                              std::string search_path = kSystemPath) {
  return AgeKeyEnvironment{tmp / "home", std::move(key_file), std::move(search_path)};
}

// What `age-keygen -y` says about a key file: the peer that derives
// recipients for sops.
std::string recipient_of(const fs::path& key_file) {
  auto out = process::run(process::Command("age-keygen", {"-y", key_file.string()}));
  EXPECT_TRUE(out && out->status.success());
  // A failed run is reported but does not stop the test; the empty text then makes the caller's
  // comparison fail too. The final newline is stripped below to match public_key.
  std::string text = out ? out->stdout_text : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The "(ok) " prefix keeps a success from being mistaken for an error text, so one expected string
// covers both outcomes.
std::string error_of(const Result<AgeKey>& r) { return r ? "(ok) " + r->public_key : r.error().message(); }

TEST(AgeKey, CreatesAPrivateKeyWhenThereIsNoneAndDerivesItsRecipient) {
  ravlin::testing::TempDir tmp;
  const auto key = ensure_age_key(environment(tmp));
  ASSERT_TRUE(key) << key.error().full_message();
  const fs::path key_file = tmp / "home/.config/sops/age/keys.txt";
  EXPECT_EQ(key->key_file, key_file);
  EXPECT_TRUE(key->public_key.starts_with("age1")) << key->public_key;
  EXPECT_EQ(key->public_key, recipient_of(key_file));
  // The file holds the private identity, so the owner alone may read it, and the folders made for
  // it are closed to others as well.
  EXPECT_EQ(ravlin::testing::file_mode(key_file), 0600);
  EXPECT_EQ(ravlin::testing::file_mode(key_file.parent_path()), 0700);
  EXPECT_EQ(ravlin::testing::file_mode(tmp / "home/.config/sops"), 0700);

  // Asked again: the same key, the file untouched.
  const std::string contents = ravlin::testing::read_file(key_file);
  // The second call must find the file written by the first. A fresh key would differ in
  // public_key, and a rewrite would show in the contents compared next.
  EXPECT_EQ(ensure_age_key(environment(tmp)).value(), *key);
  EXPECT_EQ(ravlin::testing::read_file(key_file), contents);
}

TEST(AgeKey, UsesTheApplicationSupportKeyWhenOnlyThatExists) {
  ravlin::testing::TempDir tmp;
  const fs::path existing = tmp / "home/Library/Application Support/sops/age/keys.txt";
  fs::create_directories(existing.parent_path());
  ASSERT_TRUE(process::run(process::Command("age-keygen", {"-o", existing.string()}))->status.success());

  const auto key = ensure_age_key(environment(tmp));
  ASSERT_TRUE(key) << key.error().full_message();
  EXPECT_EQ(key->key_file, existing);
  EXPECT_EQ(key->public_key, recipient_of(existing));
  EXPECT_FALSE(fs::exists(tmp / "home/.config/sops")) << "nothing is created";
}

TEST(AgeKey, KeyFileVariableIsUsedOnlyAsAnAbsolutePathToAnExistingFile) {
  ravlin::testing::TempDir tmp;
  const fs::path own = tmp / "own-keys.txt";
  ASSERT_TRUE(process::run(process::Command("age-keygen", {"-o", own.string()}))->status.success());
  tmp.write("age1relative", "a file whose name looks like a recipient");
  tmp.write("relative.txt", "exists, but the name is relative");

  // A relative name that begins with age1 gets this message and not the one about relative paths,
  // even when a file has that name, so the recipient check comes first.
  const std::string recipient_message =
      "SOPS_AGE_KEY_FILE contains an age public recipient; expected an absolute path to an existing private "
      "identity file. Public recipients do not belong in this variable";
  const std::string relative_message =
      "SOPS_AGE_KEY_FILE must be an absolute path to an existing private identity file; refusing to resolve it "
      "relative to the process working directory";
  const std::string missing = (tmp / "missing.txt").string();
  struct Case {
    std::string value;
    std::string outcome;
  };
  // The value made with lexically_relative does lead to an existing file: from /work/build, a
  // folder /tmp/x gives ../../tmp/x/relative.txt. Its refusal rests on the form of the path, not
  // on a missing file. The last entry exists too, but a directory does not count as a file.
  const std::vector<Case> cases = {
      {own.string(), "(ok) " + recipient_of(own)},
      {"age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p", recipient_message},
      {"age1relative", recipient_message},
      {(tmp / "relative.txt").lexically_relative(fs::current_path()).string(), relative_message},
      {"relative.txt", relative_message},
      // Not valid text: judged as a path, not as a recipient.
      {"age1\xff", relative_message},
      {missing,
       "SOPS_AGE_KEY_FILE points to " + missing +
           ", which is not an existing file; refusing to create a private key at an environment-provided path"},
      {tmp.path().string(),
       "SOPS_AGE_KEY_FILE points to " + tmp.path().string() +
           ", which is not an existing file; refusing to create a private key at an environment-provided path"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(ensure_age_key(environment(tmp, c.value))), c.outcome) << c.value;
  EXPECT_FALSE(fs::exists(missing)) << "no key is created at a path from the environment";
  // This has to run before the empty value is tried below, because that call does create the
  // default key.
  EXPECT_FALSE(fs::exists(tmp / "home/.config")) << "no default key is created either";

  // Set but empty: the default locations.
  const auto from_default = ensure_age_key(environment(tmp, ""));
  ASSERT_TRUE(from_default) << from_default.error().full_message();
  EXPECT_EQ(from_default->key_file, tmp / "home/.config/sops/age/keys.txt");
}

TEST(AgeKey, NoHomeIsAnErrorEvenWithTheVariableSet) {
  ravlin::testing::TempDir tmp;
  const fs::path own = tmp.write("keys.txt", "");
  // The path is absolute and the file exists, so the variable itself would be accepted. The file
  // holds no key, so deriving from it would fail with another message; the home error shows that
  // the home is looked at first.
  EXPECT_EQ(error_of(ensure_age_key(AgeKeyEnvironment{std::nullopt, own.string(), kSystemPath})),
            "Unable to determine home directory");
}

TEST(AgeKey, FailuresOfTheAgeTool) {
  ravlin::testing::TempDir tmp;
  const fs::path fakes = tmp / "fakes";
  fs::create_directories(fakes);
  const fs::path key_file = tmp / "home/.config/sops/age/keys.txt";

  // Not on PATH at all.
  const auto missing = ensure_age_key(environment(tmp, std::nullopt, (tmp / "empty-bin").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to run age-keygen. Ensure age is installed and available in PATH");
  EXPECT_TRUE(fs::is_directory(key_file.parent_path())) << "the folder made before the failure stays";

  // Creation fails.
  ravlin::testing::write_script(fakes, "age-keygen", "echo ' no entropy today ' >&2\nexit 1\n");
  // The script writes " no entropy today " and a newline to stderr, and the error carries that
  // text trimmed. No keys.txt is left behind, so the next call goes through creation again.
  EXPECT_EQ(error_of(ensure_age_key(environment(tmp, std::nullopt, fakes.string()))),
            "age-keygen failed while creating " + key_file.string() + ": no entropy today");

  // Creation works but the key prints no recipient.
  ravlin::testing::write_script(fakes, "age-keygen", "if [ \"$1\" = -o ]; then echo key > \"$2\"; fi\nexit 0\n");
  // With -o the fake writes a line to the named file; with -y it prints nothing and still exits 0.
  // The exit status does not reveal the problem, so the empty output has to be caught on its own.
  EXPECT_EQ(error_of(ensure_age_key(environment(tmp, std::nullopt, fakes.string()))),
            "Derived age public key was empty for " + key_file.string());

  // The real tool refuses a file that holds no key.
  const fs::path junk = tmp.write("junk.txt", "not a key\n");
  const auto refused = ensure_age_key(environment(tmp, junk.string()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to derive age public key from " + junk.string() + ": "))
      << refused.error().message();
  // The wording after the prefix belongs to the installed tool, so the test asks for some text
  // there without fixing what it says.
  EXPECT_GT(refused.error().message().size(), ("Failed to derive age public key from " + junk.string() + ": ").size())
      << "the tool's own message follows";
}

TEST(AgeKey, FolderThatCannotBeCreated) {
  ravlin::testing::TempDir tmp;
  tmp.write("home/.config/sops", "a file where the folder should be");
  const auto r = ensure_age_key(environment(tmp));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to create SOPS age key directory at " + (tmp / "home/.config/sops/age").string());
  EXPECT_GT(r.error().chain().size(), 1u) << "the cause is attached";
}

}  // namespace
}  // namespace ravlin::evolve::age
