// Wiring a secret into a Nix file: the derived paths and names, and the two
// structural edits on real files, judged by nix-instantiate.

#include "evolve/ensure_secret/inject.hpp"

#include <gtest/gtest.h>

#include "testing/nix_oracle.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::ensure_secret {
namespace {

namespace fs = std::filesystem;

// These checks work on strings and paths alone; the test creates no files, and "/repo" is just a
// name to resolve against.
TEST(SecretInjection, DerivedNames) {
  // Letters go to upper case, and a run of other characters becomes one underscore, with none left
  // at either end. "__a__b__" therefore gives "A_B", and a name made of separators alone gives the
  // empty string.
  EXPECT_EQ(env_var_name("github.token-2"), "GITHUB_TOKEN_2");
  EXPECT_EQ(env_var_name("-.-"), "");
  EXPECT_EQ(env_var_name("__a__b__"), "A_B");
  struct Case {
    const char* target;
    SecretInjectType type;
    const char* path;
  };
  // A bare name gets the environment.variables prefix for NixEnv but stays bare for the other two
  // types, and a dotted path is taken as written. A target below sops.secrets is not used as the
  // place to wire to: the path is built from the secret's name instead, so "my-token" becomes
  // MY_TOKEN and then environment.variables.MY_TOKEN_FILE. The space in "sops. secrets.x" does not
  // hide that prefix.
  const Case cases[] = {
      {"GITHUB_TOKEN", SecretInjectType::NixEnv, "environment.variables.GITHUB_TOKEN"},
      {"services.foo.tokenFile", SecretInjectType::NixEnv, "services.foo.tokenFile"},
      {"GITHUB_TOKEN", SecretInjectType::ServiceBinding, "GITHUB_TOKEN"},
      {"GITHUB_TOKEN", SecretInjectType::NixFile, "GITHUB_TOKEN"},
      {"sops.secrets.x", SecretInjectType::NixFile, "environment.variables.MY_TOKEN_FILE"},
      {"sops. secrets.x", SecretInjectType::NixEnv, "environment.variables.MY_TOKEN_FILE"},
  };
  for (const Case& c : cases) EXPECT_EQ(target_attr_path(c.target, c.type, "my-token"), c.path) << c.target;
  // The secret's name yields an empty variable name here, so the suffix is what remains.
  EXPECT_EQ(target_attr_path("sops.secrets.y", SecretInjectType::NixEnv, "-.-"), "environment.variables._FILE");

  const fs::path root = "/repo";
  struct Rel {
    const char* file;
    const char* expected;
  };
  // The result is relative to the folder of the target file, not to the root: modules/darwin is
  // two levels deep, hence "../../". The leading "./" matters in Nix, where a bare token.yaml
  // would read as attribute yaml of a variable token. The last row shows that dot segments are
  // resolved before the folder is taken.
  const Rel rels[] = {
      {"flake.nix", "./secrets/token.yaml"},
      {"modules/darwin/services.nix", "../../secrets/token.yaml"},
      {"secrets/wiring.nix", "./token.yaml"},
      {"./modules/../flake.nix", "./secrets/token.yaml"},
  };
  for (const Rel& r : rels)
    EXPECT_EQ(*secret_path_relative_to_target_file(root, r.file, "secrets/token.yaml"), r.expected);
  // "." names the root itself, so the folder that holds it lies outside "/repo". With "/" as the
  // root there is no folder above to resolve, which gives a different error.
  EXPECT_EQ(secret_path_relative_to_target_file(root, ".", "secrets/token.yaml").error().message(),
            "ensure_secret: target file '.' resolved outside config root");
  EXPECT_EQ(secret_path_relative_to_target_file("/", ".", "secrets/token.yaml").error().message(),
            "ensure_secret: cannot resolve parent directory for target file '.'");
}

TEST(SecretInjection, EditsTheFileWithNamesAndPathsOnly) {
  testing::TempDir repo{"inject"};
  // The module must take `config` as an argument, because the injected text refers to
  // config.sops.secrets and Nix would otherwise report an undefined variable.
  const std::string original = "{ config, pkgs, ... }:\n{\n  environment.systemPackages = [ pkgs.git ];\n}\n";
  repo.write("modules/darwin/env.nix", original);
  repo.write("flake.nix", "{ outputs = _: { }; }\n");
  // The spaces around the file and the target are deliberate: both are trimmed before use.
  ASSERT_TRUE(inject_secret(repo.path(), "gh-token", "secrets/gh-token.yaml",
                            {SecretInjectType::NixEnv, "  modules/darwin/env.nix ", " GITHUB_TOKEN"}, false, nullptr));
  const std::string text = repo.read("modules/darwin/env.nix");
  testing::NixOracle nix;
  auto parsed = nix.parse(text);
  ASSERT_TRUE(parsed.ok) << parsed.output << "\n" << text;
  EXPECT_NE(text.find("\"gh-token\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"/run/secrets/gh-token\""), std::string::npos) << text;
  // The encrypted file is never written in this test. The evaluation below still succeeds because
  // Nix is lazy and the two attributes it asks for do not need that file.
  EXPECT_NE(text.find("builtins.path { path = ../../secrets/gh-token.yaml; }"), std::string::npos) << text;
  EXPECT_NE(text.find("config.sops.secrets.\"gh-token\".path"), std::string::npos) << text;
  // Nix reads the edited module with the secret under sops.secrets and the
  // variable pointing at its runtime path.
  auto evaluated = nix.eval(
      "let m = import " + (repo.path() / "modules/darwin/env.nix").string() +
      " { config = { sops.secrets.\"gh-token\".path = \"/run/secrets/gh-token\"; }; pkgs = { git = 1; }; };"
      " in [ m.sops.secrets.\"gh-token\".path m.environment.variables.GITHUB_TOKEN ]");
  ASSERT_TRUE(evaluated.ok) << evaluated.output;
  // The second value is read through the `config` argument passed in the expression, so it shows
  // that the variable follows the secret's path.
  EXPECT_EQ(evaluated.output, R"(["/run/secrets/gh-token","/run/secrets/gh-token"])");

  struct Case {
    SecretInject inject;
    std::string message;
  };
  // Blank text counts as empty after trimming, and the missing file is named without its spaces.
  // The two paths that leave the repository get their own errors, not the one for a missing file.
  const Case cases[] = {
      {{SecretInjectType::NixEnv, "  ", "T"}, "ensure_secret: inject.file must not be empty when inject is provided"},
      {{SecretInjectType::NixEnv, "flake.nix", " "},
       "ensure_secret: inject.target must not be empty when inject is provided"},
      {{SecretInjectType::NixEnv, " missing.nix ", "T"}, "ensure_secret: target file 'missing.nix' does not exist"},
      {{SecretInjectType::NixEnv, "../x.nix", "T"}, "Path escapes the config directory"},
      {{SecretInjectType::NixEnv, "/etc/x.nix", "T"}, "Absolute paths are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto injected = inject_secret(repo.path(), "t", "secrets/t.yaml", c.inject, false, nullptr);
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message(), c.message);
  }
  // The row with the blank target names this existing file, so its refusal must have left the
  // content alone.
  EXPECT_EQ(repo.read("flake.nix"), "{ outputs = _: { }; }\n");
}

// The injection is the program's edit: into a file Nix refuses it writes
// nothing, though the file's fault lies elsewhere.
TEST(SecretInjection, AFileNixRefusesIsLeftAsItStands) {
  testing::TempDir repo{"inject-refused"};
  // The `...` lets a caller pass pkgs but binds no name, so `pkgs` in the body is undefined.
  const std::string refused = "{ config, ... }:\n{\n  environment.systemPackages = [ pkgs.git ];\n}\n";
  repo.write("env.nix", refused);
  testing::NixOracle nix;
  // Confirms the premise: Nix refuses the text before the injection has touched it.
  ASSERT_FALSE(nix.parse(refused).ok);
  auto injected = inject_secret(repo.path(), "t", "secrets/t.yaml", {SecretInjectType::NixEnv, "env.nix", "T"}, false,
                                nullptr);
  ASSERT_FALSE(injected);
  // The end of the full message is compared, so context placed before it is free to change. Column
  // 34 is where `pkgs` starts in the third line of the text above.
  EXPECT_TRUE(injected.error().full_message().ends_with(
      "Refusing the edit of 'sops.secrets.\"t\"': the result would not be valid Nix: undefined variable 'pkgs' at "
      "line 3, column 34"))
      << injected.error().full_message();
  EXPECT_EQ(repo.read("env.nix"), refused);
}

}  // namespace
}  // namespace ravlin::evolve::ensure_secret
