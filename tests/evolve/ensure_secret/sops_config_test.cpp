// The SOPS configuration: the template, the placeholder replacement and the
// YAML merge, each result read back by a YAML reader.

#include "evolve/ensure_secret/sops_config.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace ravlin::evolve::ensure_secret {
namespace {

constexpr const char* kKey = "age1newkeyqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";

// The managed rule's recipients, as a reader sees them.
std::vector<std::string> recipients(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  for (const YAML::Node& rule : root["creation_rules"]) {
    if (rule["path_regex"] && rule["path_regex"].as<std::string>() == kManagedPathRegex) {
      if (rule["age"].IsScalar()) return {rule["age"].as<std::string>()};
      return rule["age"].as<std::vector<std::string>>();
    }
  }
  return {};
}

TEST(SopsConfig, Template) {
  EXPECT_EQ(kManagedPathRegex.size(), 16u);
  EXPECT_EQ(new_sops_config(kKey), std::string("creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age:\n      - ") +
                                       kKey + "\n");
  EXPECT_EQ(recipients(new_sops_config(kKey)), std::vector<std::string>{kKey});
}

TEST(SopsConfig, APlaceholderOnceIsReplacedInTheText) {
  const std::string text = "# keep me\ncreation_rules:\n- path_regex: x\n  age: AGE_PUBLIC_KEY_PLACEHOLDER   # mine";
  EXPECT_EQ(*updated_sops_config(text, kKey),
            std::string("# keep me\ncreation_rules:\n- path_regex: x\n  age: ") + kKey + "   # mine");
}

TEST(SopsConfig, Merges) {
  const std::string other = "age1otherrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> recipients;  // of the managed rule afterwards
    bool unchanged = false;
  };
  const Case cases[] = {
      {"wider rule kept, managed rule appended",
       "creation_rules:\n  - path_regex: secrets/.*\n    age: " + other + "\n", {kKey}},
      {"string becomes a sequence",
       "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: " + other + "\n", {other, kKey}},
      {"the same key as a string stays",
       std::string("creation_rules:\n  - path_regex: 'secrets/.*\\.yaml'\n    age: ") + kKey + "  # note\n", {kKey},
       true},
      {"the key in a sequence stays",
       std::string("creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: [") + kKey + ", " + other + "]\n",
       {kKey, other}, true},
      {"another sequence gets the key",
       "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age:\n      - " + other + "\n", {other, kKey}},
      {"age missing", "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n", {kKey}},
      {"age null", "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age:\n", {kKey}},
      {"the placeholder string", "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: AGE_PUBLIC_KEY_PLACEHOLDER\n"
       "# AGE_PUBLIC_KEY_PLACEHOLDER\n", {kKey}},
      // The placeholder stands for this machine's key; other recipients keep
      // their access.
      {"the placeholder in a sequence",
       "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age:\n      - AGE_PUBLIC_KEY_PLACEHOLDER\n      - " +
           other + "\n      - AGE_PUBLIC_KEY_PLACEHOLDER\n",
       {kKey, other}},
      {"no creation rules", "keys: []\n", {kKey}},
      {"null creation rules", "creation_rules:\n", {kKey}},
      {"null document", "~\n", {kKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = updated_sops_config(c.text, kKey);
    ASSERT_TRUE(updated) << updated.error().full_message();
    EXPECT_EQ(recipients(*updated), c.recipients) << *updated;
    if (c.unchanged) {
      EXPECT_EQ(*updated, c.text);
    }
    EXPECT_TRUE(updated->ends_with('\n'));
    // Other rules and keys stay.
    if (c.text.starts_with("keys")) {
      EXPECT_TRUE(YAML::Load(*updated)["keys"].IsSequence());
    }
    if (c.text.find("secrets/.*\n") != std::string::npos) {
      EXPECT_EQ(YAML::Load(*updated)["creation_rules"][0]["path_regex"].as<std::string>(), "secrets/.*");
    }
  }
}

TEST(SopsConfig, TheFinalLineFeedFollowsTheTextRead) {
  auto empty = updated_sops_config("", kKey);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->ends_with('\n'));
  EXPECT_EQ(recipients(*empty), std::vector<std::string>{kKey});
  auto newline = updated_sops_config("\n", kKey);
  ASSERT_TRUE(newline);
  EXPECT_TRUE(newline->ends_with('\n'));
  EXPECT_FALSE(newline->ends_with("\n\n"));
}

TEST(SopsConfig, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: {a: 1}\n",
       "Managed SOPS rule has unsupported `age` type; expected sequence or string"},
      {"creation_rules: 5\n", "`creation_rules` must be a YAML sequence"},
      {"- a\n- b\n", "SOPS config root must be a YAML mapping object"},
      {"creation_rules: [\n", "Failed to parse SOPS config YAML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto updated = updated_sops_config(c.text, kKey);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ravlin::evolve::ensure_secret
