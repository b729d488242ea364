/*
 * Covers secrets kept as private files below the folder named by RAVLIN_APP_DATA_DIR, or in a
 * keychain when that variable is not set, and the environment keys that override stored ones. The
 * tests store a secret through the preference functions, read it back, and then inspect files,
 * modes and captured log lines from outside. The last test goes a level lower, to the error type
 * and the file store.
 */
#include "storage/secrets.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/state_fixture.hpp"
#include "storage/credential_store.hpp"

namespace ravlin::storage::secrets {
namespace {

namespace fs = std::filesystem;

TEST(Secrets, HermeticFileNames) {
  testing::ScopedEnv env;
  env.set("RAVLIN_APP_DATA_DIR", "  /data/dir \t");
  EXPECT_EQ(hermetic_secret_store("openaiApiKey"), fs::path("/data/dir/secrets/openaiApiKey"));
  // The dot and the slash each become an underscore while the hyphen stays, so the name remains a
  // single path component.
  EXPECT_EQ(hermetic_secret_store("a.b/c-d"), fs::path("/data/dir/secrets/a_b_c-d"));
  EXPECT_EQ(hermetic_secret_store("./"), fs::path("/data/dir/secrets/__"));
  EXPECT_EQ(hermetic_secret_store(""), fs::path("/data/dir/secrets/unknown"));
  // Replacement goes byte by byte: this one character is two bytes in UTF-8 and so gives two
  // underscores.
  EXPECT_EQ(hermetic_secret_store("\xc3\xa9"), fs::path("/data/dir/secrets/__"));
  // A variable holding only blanks counts as unset, which the nullopt shows: there is no file
  // location to use.
  env.set("RAVLIN_APP_DATA_DIR", "   ");
  EXPECT_EQ(hermetic_secret_store("openaiApiKey"), std::nullopt);
  env.unset("RAVLIN_APP_DATA_DIR");
  EXPECT_EQ(hermetic_secret_store("openaiApiKey"), std::nullopt);
}

TEST(Secrets, HermeticModeKeepsPrivateFilesAndNeverTouchesTheKeychain) {
  testing::StateFixture fx;
  // Capturing has to begin before the first store call, or the check at the end would miss the
  // lines logged by it.
  logging::LogCapture logs;
  ASSERT_TRUE(set_secret_pref(fx.app, kOpenaiApiKey, "  sk-test-123 \n"));
  const fs::path file = fx.data_dir / "secrets" / "openaiApiKey";
  EXPECT_EQ(testing::read_file(file), "sk-test-123");
  EXPECT_EQ(testing::file_mode(file), 0600);
  EXPECT_EQ(testing::file_mode(file.parent_path()), 0700);
  EXPECT_FALSE(fs::exists(fx.tmp / ".local/share/com.halvenbrix.ravlin/keychain"));
  EXPECT_EQ(get_secret_pref(fx.app, kOpenaiApiKey).value(), "sk-test-123");

  // A blank stored value reads as none; storing blanks deletes the secret.
  testing::write_file(file, "  \n");
  EXPECT_EQ(get_secret_pref(fx.app, kOpenaiApiKey).value(), std::nullopt);
  ASSERT_TRUE(set_secret_pref(fx.app, kOpenaiApiKey, " \t "));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(delete_secret_pref(fx.app, kOpenaiApiKey));  // absent: no error
  // Searching for the prefix `sk-test` also catches a log line that holds only a shortened form of
  // the key.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("sk-test"), std::string::npos) << line.message;
}

TEST(Secrets, KeychainStandInWithoutTheDataDirVariable) {
  testing::StateFixture fx(/*hermetic=*/false);
  logging::LogCapture logs;
  ASSERT_TRUE(set_secret_pref(fx.app, kRavlinDeviceApiKey, "dev-key"));
  EXPECT_EQ(get_secret_pref(fx.app, kRavlinDeviceApiKey).value(), "dev-key");
  // The stand-in's own file naming: one 0600 file per account in a 0700 folder.
  const fs::path folder = fx.tmp / ".local/share/com.halvenbrix.ravlin/keychain";
  ASSERT_TRUE(fs::exists(folder));
  EXPECT_EQ(testing::file_mode(folder), 0700);
  // The fixture still has a data folder, so this shows that the secret did not land there as well.
  EXPECT_FALSE(fs::exists(fx.data_dir / "secrets"));
  ASSERT_TRUE(delete_secret_pref(fx.app, kRavlinDeviceApiKey));
  // The entry is already gone here; deleting it again must still succeed, so callers need not
  // check for it first.
  ASSERT_TRUE(delete_secret_pref(fx.app, kRavlinDeviceApiKey));
  EXPECT_EQ(get_secret_pref(fx.app, kRavlinDeviceApiKey).value(), std::nullopt);
  // The debug line names the account, never the value.
  bool named = false;
  // The loop checks two things: no line may contain the value, and at least one must be exactly
  // the access message. Without the flag, an empty log would pass.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("dev-key"), std::string::npos);
    if (line.message == "credential accessed from keychain: ravlinDeviceApiKey") {
      named = true;
      EXPECT_EQ(line.target, "ravlin::storage::credential_store");
    }
  }
  EXPECT_TRUE(named);
}

TEST(Secrets, EnvironmentKeyWinsOnlyWhenNotBlank) {
  testing::StateFixture fx;
  ASSERT_TRUE(set_secret_pref(fx.app, kOpenrouterApiKey, "stored-or"));
  ASSERT_TRUE(set_secret_pref(fx.app, kOpenaiCompatibleApiKey, "stored-compat"));
  fx.env.set("OPENROUTER_API_KEY", "   ");
  fx.env.set("VLLM_API_KEY", " env-compat ");
  // Removed explicitly so that a key inherited from the calling shell cannot decide the nullopt
  // check below.
  fx.env.unset("OPENAI_API_KEY");
  EXPECT_EQ(get_effective_openrouter_api_key(fx.app).value(), "stored-or");
  EXPECT_EQ(get_effective_openai_compatible_api_key(fx.app).value(), "env-compat");
  EXPECT_EQ(get_effective_openai_api_key(fx.app).value(), std::nullopt);
  // The outer parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(get_effective_openrouter_provider_credential(fx.app).value(),
            (ProviderCredential{"stored-or", "https://openrouter.ai/api/v1"}));
  fx.env.set("OPENAI_API_KEY", "env-openai");
  EXPECT_EQ(get_effective_openai_provider_credential(fx.app).value(),
            (ProviderCredential{"env-openai", "https://api.openai.com/v1"}));

  // An environment key means the stored one is not even read.
  testing::write_file(fx.data_dir / "secrets" / "openaiApiKey", "\xff");
  EXPECT_EQ(get_effective_openai_api_key(fx.app).value(), "env-openai");
  fx.env.unset("OPENAI_API_KEY");
  // With the variable gone the stored byte 0xFF is reached, which is never valid in UTF-8. The
  // result is an error and not nullopt, so a damaged secret is not mistaken for a missing one.
  auto r = get_effective_openai_api_key(fx.app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("credential store operation failed: ")) << r.error().message();
}

TEST(CredentialStore, ErrorTextsAndNoEntryRule) {
  using credential_store::CredentialStoreError;
  // The cause's whole chain follows the store's sentence, and stays under it.
  const Error keychain = CredentialStoreError::keychain(Error::from_errno("x", EACCES).add_context("reading"));
  // The text is built from the inside out: errno gives `x: Permission denied (os error 13)`,
  // add_context puts `reading: ` in front, and the store's sentence comes before both.
  EXPECT_EQ(keychain.message(), "keychain operation failed: reading: x: Permission denied (os error 13)");
  EXPECT_EQ(keychain.full_message(), keychain.message());
  EXPECT_EQ(keychain.payload<CredentialStoreError>()->kind, CredentialStoreError::Kind::Keychain);
  // Wrapping keeps the inner payload, so a caller can still get at the errno as well as the
  // store's own kind.
  EXPECT_EQ(keychain.payload<OsError>()->code, EACCES);
  EXPECT_EQ(CredentialStoreError::storage(Error("y")).message(), "credential store operation failed: y");
  // The error is recognised by its wording, without regard to case; the next lines show a second
  // phrase and a text that must not match.
  EXPECT_TRUE(credential_store::KeychainStore::is_no_entry_message("No matching entry found in secure storage"));
  EXPECT_TRUE(credential_store::KeychainStore::is_no_entry_message("item NOT FOUND"));
  EXPECT_FALSE(credential_store::KeychainStore::is_no_entry_message("permission denied"));

  // A file store whose folder cannot be made reports a storage failure.
  testing::TempDir tmp;
  // A regular file stands where a folder is needed. Creating a folder below it fails even for
  // root, which a folder with restricted permissions would not guarantee.
  testing::write_file(tmp / "blocker", "x");
  credential_store::FileStore store(tmp / "blocker" / "secrets" / "k");
  auto r = store.set("v");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().payload<CredentialStoreError>(), nullptr);
  EXPECT_EQ(r.error().payload<CredentialStoreError>()->kind, CredentialStoreError::Kind::Storage);
  // A link planted at the secret's path is replaced, not written through.
  const fs::path target = tmp / "elsewhere";
  testing::write_file(target, "untouched");
  fs::create_directories(tmp / "s");
  fs::create_symlink(target, tmp / "s" / "k");
  credential_store::FileStore linked(tmp / "s" / "k");
  ASSERT_TRUE(linked.set("secret"));
  // Both halves matter: the link's target keeps its text, and the path itself is now a regular
  // file with its own 0600 mode.
  EXPECT_EQ(testing::read_file(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(tmp / "s" / "k"));
  EXPECT_EQ(testing::file_mode(tmp / "s" / "k"), 0600);
}

}  // namespace
}  // namespace ravlin::storage::secrets
