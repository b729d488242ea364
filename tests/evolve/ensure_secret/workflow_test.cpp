// The whole secret workflow with real age and the fake sops: files made,
// skeletons, repeated calls, failures, the injection, cancellation, and no
// trace of the plaintext anywhere but the encrypted file.

#include "evolve/ensure_secret/workflow.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "evolve/ensure_secret/sops_config.hpp"
#include "logging/capture.hpp"
#include "secret_world.hpp"
#include "testing/nix_oracle.hpp"
#include "testing/wait.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::ensure_secret {
namespace {

namespace fs = std::filesystem;
using testing::kPlaintext;
using testing::SecretWorld;
using wire::Value;

// Runs age-keygen -y, which prints the public recipient belonging to a private key file, and trims
// the line end so the result can be spliced into expected YAML. A failed run gives an empty
// string, which the age1 prefix check in the first test turns into a failure.
std::string public_key_of(const fs::path& key_file) {
  process::Command cmd("age-keygen", {"-y", key_file.string()});
  auto out = process::run(cmd);
  return out ? std::string(utils::trim_unicode(out->stdout_text)) : "";
}

// Each test gets a new world and its own log capture. run() gathers the error texts as it goes, so
// expect_no_plaintext() can search logs, errors, results and files together at the end of a test.
class SecretWorkflow : public ::testing::Test {
 protected:
  // Runs the workflow against the world's repository and environment. A failure is returned and
  // its full chain is also kept in errors_, so text added as context further up is searched for
  // the plaintext as well. The editor mode selects how the session behaves; the tests here use the
  // default and "fail".
  Result<EnsureSecretResult> run(const char* args, const std::string& editor_mode = "") {
    auto result = execute_ensure_secret(world_.root(), Value::parse(args), false, nullptr,
                                        world_.environment(editor_mode));
    if (!result) errors_.push_back(result.error().full_message());
    return result;
  }
  SecretWorld world_;
  logging::LogCapture logs_;
  std::vector<std::string> errors_;

  // Nothing the program said or wrote holds the plaintext.
  void expect_no_plaintext(const std::vector<std::string>& results) {
    for (const auto& line : logs_.messages()) EXPECT_EQ(line.find(kPlaintext), std::string::npos) << line;
    for (const auto& error : errors_) EXPECT_EQ(error.find(kPlaintext), std::string::npos) << error;
    for (const auto& result : results) EXPECT_EQ(result.find(kPlaintext), std::string::npos) << result;
    // Comparing with an empty list, rather than asking whether the list is empty, makes a failure
    // print the offending entries.
    EXPECT_EQ(world_.files_holding_plaintext(), std::vector<std::string>{});
    // This only holds once the session has ended, so the helper belongs after the calls of a test.
    EXPECT_TRUE(fs::is_empty(world_.tmp())) << "a temporary file is left";
  }
};

TEST_F(SecretWorkflow, ANewSecretInANewRepository) {
  auto result = run(R"({"name": "gh-token", "comment": "ignored"})");
  ASSERT_TRUE(result) << result.error().full_message();
  // The exact text fixes the key order and the camel-case runtimePath of the serialized result.
  EXPECT_EQ(
      wire::to_text(*result),
      R"({"name":"gh-token","path":"secrets/gh-token.yaml","runtimePath":"/run/secrets/gh-token","status":"ready"})");

  const std::string key = public_key_of(world_.key_file());
  // Stops here if the key could not be read, since the expected configuration below is built from
  // it.
  ASSERT_TRUE(key.starts_with("age1")) << key;
  // The doubled backslash is C++ escaping; the file holds a single one, which makes the dot
  // literal in the path regex.
  EXPECT_EQ(world_.repo().read(".sops.yaml"),
            "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age:\n      - " + key + "\n");
  // The editor got the skeleton in a private temporary file, and what it
  // wrote is in the secret file, encrypted for the key.
  EXPECT_EQ(ravlin::testing::read_file(world_.record() / "seen-before-edit"), "value: \"\"\n");
  // The mode was recorded during the session, because the temporary file is gone by the time the
  // test can look.
  EXPECT_EQ(ravlin::testing::read_file(world_.record() / "mode"), "600\n");
  EXPECT_EQ(world_.decrypt(world_.root() / "secrets/gh-token.yaml"), "token: " + std::string(kPlaintext) + "\n");
  // The folder was created by the call and is open to its owner only.
  EXPECT_EQ(ravlin::testing::file_mode(world_.root() / "secrets"), 0700);
  expect_no_plaintext({wire::to_text(*result)});
}

TEST_F(SecretWorkflow, ASecondCallEditsTheSameSecret) {
  ASSERT_TRUE(run(R"({"name": "api"})"));
  // Read after the first call, so the comparison below shows that the second call adds no further
  // rule or recipient and does not reformat the file.
  const std::string config = world_.repo().read(".sops.yaml");
  // The scaffold differs from the first call on purpose: if it were applied to an existing secret,
  // the session would open an A= skeleton and the stored value would be lost.
  auto again = run(R"({"name": "api", "scaffold": {"type": "env_file", "keys": ["A"]}})");
  ASSERT_TRUE(again) << again.error().full_message();
  EXPECT_EQ(world_.repo().read(".sops.yaml"), config);
  // The session opened the existing value, not a new skeleton.
  EXPECT_EQ(ravlin::testing::read_file(world_.record() / "seen-before-edit"),
            "token: " + std::string(kPlaintext) + "\n");
  EXPECT_EQ(world_.decrypt(world_.root() / "secrets/api.yaml"), "token: " + std::string(kPlaintext) + "\n");
  expect_no_plaintext({wire::to_text(*again)});
}

TEST_F(SecretWorkflow, Skeletons) {
  struct Case {
    const char* scaffold;
    const char* skeleton;
  };
  // The type decides the layout only when there are keys: an env-file with an empty key list falls
  // back to the same single value entry as no scaffold at all. With keys, raw and a missing type
  // both give map entries, and a repeated key is written twice rather than merged.
  const Case cases[] = {
      {"null", "value: \"\"\n"},
      {R"({"type": "env-file", "keys": ["A", "B"]})", "value: |\n  A=\n  B=\n"},
      {R"({"type": "yaml-map", "keys": ["A"]})", "A: \"\"\n"},
      {R"({"type": "raw", "keys": ["A", "A"]})", "A: \"\"\nA: \"\"\n"},
      {R"({"keys": ["A"]})", "A: \"\"\n"},
      {R"({"type": "env-file", "keys": []})", "value: \"\"\n"},
  };
  for (const Case& c : cases) {
    // The scaffold text is spliced into a complete argument object, so the first case reads
    // {"name": "x", "scaffold": null} and also shows that an explicit null is accepted.
    auto args = read_args(Value::parse(std::string(R"({"name": "x", "scaffold": )") + c.scaffold + "}"));
    ASSERT_TRUE(args);
    EXPECT_EQ(skeleton(args->scaffold), c.skeleton) << c.scaffold;
  }
  // The skeleton is what the session opens for a new file.
  ASSERT_TRUE(run(R"({"name": "env", "scaffold": {"type": "envFile", "keys": ["TOKEN"]}})"));
  EXPECT_EQ(ravlin::testing::read_file(world_.record() / "seen-before-edit"), "value: |\n  TOKEN=\n");
}

TEST_F(SecretWorkflow, AnExistingConfigurationIsMergedInPlace) {
  const std::string other = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
  // The existing file has no leading dot and gives its recipient as a plain string instead of a
  // list, so the merge has to handle both the other file name and the other form.
  world_.repo().write("sops.yaml", "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: " + other + "\n");
  ASSERT_TRUE(run(R"({"name": "shared"})"));
  // The key was added to the file already there; a second configuration beside it would leave two
  // sets of rules.
  EXPECT_FALSE(fs::exists(world_.root() / ".sops.yaml"));
  const std::string config = world_.repo().read("sops.yaml");
  const std::string key = public_key_of(world_.key_file());
  // Only the presence of both recipients is checked, which leaves the layout of the merged rule
  // open.
  EXPECT_NE(config.find(other), std::string::npos) << config;
  EXPECT_NE(config.find(key), std::string::npos) << config;
  // Encrypted for both recipients: our key decrypts it.
  EXPECT_EQ(world_.decrypt(world_.root() / "secrets/shared.yaml"), "token: " + std::string(kPlaintext) + "\n");

  // A mapping under age is neither of the two forms the merge understands. The call has to stop
  // rather than replace it, so the file must stay byte for byte the same and no secret file may
  // appear.
  const std::string mapping = "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: {a: 1}\n";
  world_.repo().write("sops.yaml", mapping);
  auto refused = run(R"({"name": "other"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Managed SOPS rule has unsupported `age` type; expected sequence or string");
  EXPECT_EQ(world_.repo().read("sops.yaml"), mapping);
  EXPECT_FALSE(fs::exists(world_.root() / "secrets/other.yaml"));
}

TEST_F(SecretWorkflow, Refusals) {
  struct Case {
    const char* args;
    std::string message;
  };
  // The common start of the argument errors. The cases append the reader's detail to it, such as
  // the missing field or the unknown variant.
  const std::string invalid =
      "ensure_secret: invalid arguments. Expected { name, inject?: { type, file, target }, scaffold?: { type?, keys? } "
      "} where inject.type is one of nixEnv|nix_env|nix-env|nixFile|nix_file|nix-file|serviceBinding|service_binding|"
      "service-binding and scaffold.type is one of raw|envFile|env_file|env-file|yamlMap|yaml_map|yaml-map. ";
  // A single blank is not trimmed to an empty name; it is reported as a character that is not
  // allowed. Letters outside ASCII are refused in the same way, and a slash is refused, so a name
  // cannot add a folder to secrets/<name>.yaml.
  const Case cases[] = {
      {R"({"name": ""})", "ensure_secret: name must not be empty"},
      {R"({"name": " "})", "ensure_secret: invalid name ' '. Allowed characters: A-Z a-z 0-9 - _ ."},
      {R"({"name": "a/b"})", "ensure_secret: invalid name 'a/b'. Allowed characters: A-Z a-z 0-9 - _ ."},
      {R"({"name": "tökén"})", "ensure_secret: invalid name 'tökén'. Allowed characters: A-Z a-z 0-9 - _ ."},
      {R"({"nam": "x"})", invalid + "missing field `name`"},
      {R"({"name": "x", "inject": {"type": "env", "file": "f", "target": "t"}})",
       invalid +
           "unknown variant `env`, expected one of `nix-env`, `nixEnv`, `nix_env`, `nix-file`, `nixFile`, `nix_file`, "
           "`service-binding`, `serviceBinding`, `service_binding`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = run(c.args);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
  }
  // Nothing was made for a refused call.
  EXPECT_FALSE(fs::exists(world_.root() / ".sops.yaml"));
  EXPECT_FALSE(fs::exists(world_.key_file()));
  // A name using each allowed kind of character succeeds in the same world, so the missing files
  // above come from the refusals and not from a setup that could not have made them.
  EXPECT_TRUE(run(R"({"name": "my.token-1_A"})"));
}

// The injection has to come after the editor session: a module wired before a failed session would
// refer to a secret whose value nobody entered.
TEST_F(SecretWorkflow, AFailedSessionInjectsNothing) {
  const std::string module = "{ config, ... }:\n{\n  services.foo.enable = true;\n}\n";
  world_.repo().write("modules/env.nix", module);
  auto failed = run(R"({"name": "tok", "inject": {"type": "nix_env", "file": "modules/env.nix", "target": "TOK"}})",
                    "fail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "sops editor session failed for secrets/tok.yaml (SOPS_AGE_KEY_FILE=" + world_.key_file().string() + ")");
  EXPECT_EQ(world_.repo().read("modules/env.nix"), module);
  // The configuration and the encrypted skeleton stay.
  EXPECT_TRUE(fs::exists(world_.root() / ".sops.yaml"));
  // What remains decrypts to the skeleton, so encryption had already happened before the editor
  // was started.
  EXPECT_EQ(world_.decrypt(world_.root() / "secrets/tok.yaml"), "value: \"\"\n");
  EXPECT_TRUE(fs::is_empty(world_.tmp()));

  // With a session that succeeds the module is wired, and Nix still parses it.
  auto wired = run(R"({"name": "tok", "inject": {"type": "nix_env", "file": "modules/env.nix", "target": "TOK"}})");
  ASSERT_TRUE(wired) << wired.error().full_message();
  const std::string text = world_.repo().read("modules/env.nix");
  ravlin::testing::NixOracle nix;
  EXPECT_TRUE(nix.parse(text).ok) << text;
  // The path is relative to the module's folder, so from modules/env.nix it climbs one level to
  // reach secrets/.
  EXPECT_NE(text.find("builtins.path { path = ../secrets/tok.yaml; }"), std::string::npos) << text;
  // The secret name is quoted as an attribute; names may contain dots, which Nix would otherwise
  // read as nested attributes.
  EXPECT_NE(text.find("config.sops.secrets.\"tok\".path"), std::string::npos) << text;
  expect_no_plaintext({wire::to_text(*wired)});
}

TEST_F(SecretWorkflow, WithoutSopsTheConfigurationAndSkeletonStay) {
  // Removing the program from the world's bin folder makes the encryption step fail to start,
  // which happens after the configuration and skeleton are written.
  fs::remove(world_.bin() / "sops");
  auto result = run(R"({"name": "x"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to run sops --encrypt --in-place. Ensure sops is installed");
  EXPECT_TRUE(fs::exists(world_.root() / ".sops.yaml"));
  // The file is still unencrypted here, but it holds only the empty skeleton, because no editor
  // session has taken place.
  EXPECT_EQ(world_.repo().read("secrets/x.yaml"), "value: \"\"\n");
  EXPECT_EQ(ravlin::testing::file_mode(world_.root() / "secrets/x.yaml"), 0600);
}

// The configuration path itself lies in the repository, and only following the link shows that a
// write would land outside it.
TEST_F(SecretWorkflow, ALinkedConfigurationOutsideTheRepositoryIsNotWritten) {
  ravlin::testing::TempDir outside{"sops-outside"};
  const fs::path target = outside.write("sops.yaml", "creation_rules: []\n");
  fs::create_symlink(target, world_.root() / ".sops.yaml");
  auto result = run(R"({"name": "x"})");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("E_PATH_OUTSIDE_GIT_REPO: create or edit file"))
      << result.error().message();
  // The outside file is read directly, so a write through the link would show even though the call
  // reported a failure.
  EXPECT_EQ(ravlin::testing::read_file(target), "creation_rules: []\n");
}

TEST_F(SecretWorkflow, ACancelEndsAWaitingSession) {
  std::stop_source cancel;
  // Filled by the worker thread and empty until then. The test reads it only after join(), which
  // orders the worker's write before the read.
  std::optional<Result<EnsureSecretResult>> result;
  std::jthread worker([&] {
    result = execute_ensure_secret(world_.root(), Value::parse(R"({"name": "slow"})"), false, nullptr,
                                   world_.environment("hang", cancel.get_token()));
  });
  // The editor has the decrypted file open once it recorded its path.
  ASSERT_TRUE(ravlin::testing::wait_for_path(world_.record() / "path"));
  // The clock starts only after the editor is known to be running, so the time measured is that of
  // the cancel and not of the setup before it.
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel.request_stop();
  worker.join();
  // The bound separates a session ended by the cancel from one that waited on the hanging editor;
  // it leaves room for a slow machine and is not an expected duration.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(4));
  // The first part checks that the worker stored a result, the second that this result is a
  // failure.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ((*result).error().message(), "sops editor session for secrets/slow.yaml was cancelled");
  EXPECT_TRUE(fs::is_empty(world_.tmp())) << "the decrypted file was left behind";
}

}  // namespace
}  // namespace ravlin::evolve::ensure_secret
