// The SOPS configuration: the template, the placeholder replacement and the
// YAML merge, each result read back by a YAML reader (yaml-cpp, and PyYAML
// for the data a rewrite must keep).

#include "evolve/ensure_secret/sops_config.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "evolve/file_ops/validate.hpp"
#include "evolve/file_ops/yaml_documents.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::ensure_secret {
namespace {

// The recipient that the updates should bring in. It differs from the other recipients in these
// tests, so finding it in a result shows that the update put it there or kept it.
constexpr const char* kKey = "age1newkeyqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";

// The managed rule's recipients, as a reader sees them.
std::vector<std::string> recipients(const std::string& text) {
  // The first rule whose path_regex equals the managed one exactly is taken, so a wider pattern
  // such as secrets/.* does not count. A single string comes back as a list of one. An empty
  // result means that there is no managed rule or that its list is empty; a missing or null `age`
  // makes yaml-cpp throw instead.
  YAML::Node root = YAML::Load(text);
  for (const YAML::Node& rule : root["creation_rules"]) {
    if (rule["path_regex"] && rule["path_regex"].as<std::string>() == kManagedPathRegex) {
      if (rule["age"].IsScalar()) return {rule["age"].as<std::string>()};
      return rule["age"].as<std::vector<std::string>>();
    }
  }
  return {};
}

// How PyYAML reads every document of the text, apart from the managed rule:
// Python's repr keeps each value's type ('0123' against 123, 'yes' against
// True) and each key's; a local tag reads as (tag, text).
std::string python_reading(const std::string& text) {
  testing::TempDir dir("ravlin-sops-yaml");
  const auto file = dir.write("config.yaml", text);
  // The managed rule is filtered out because an update is meant to change it, while the rest must
  // read the same before and after. The constructor for '!' is needed because the safe loader
  // refuses tags it does not know; `!local text` becomes ('!local', 'text'). Python prints a list
  // that contains itself as [...], so the self-referring row ends as well.
  const std::string script =
      "import sys, yaml\n"
      "yaml.add_multi_constructor('!', lambda loader, suffix, node: ('!' + suffix, loader.construct_scalar(node)),\n"
      "                           Loader=yaml.SafeLoader)\n"
      "def others(doc):\n"
      "    if isinstance(doc, dict) and isinstance(doc.get('creation_rules'), list):\n"
      "        doc['creation_rules'] = [r for r in doc['creation_rules']\n"
      "                                 if not (isinstance(r, dict) and r.get('path_regex') == sys.argv[2])]\n"
      "    return doc\n"
      "with open(sys.argv[1], encoding='utf-8') as f:\n"
      "    print(repr([others(d) for d in yaml.safe_load_all(f)]))\n";
  // With -c, Python sets sys.argv[0] to "-c", so the file is argv[1] and the managed pattern
  // argv[2], as the script expects.
  const auto out = testing::run_program("/usr/bin/python3",
                                        {"-c", script, file.string(), std::string(kManagedPathRegex)},
                                        testing::base_environment(dir.path()));
  // A failed script marks the test as failed but does not stop it, so the comparison in the caller
  // still runs on whatever was printed.
  EXPECT_TRUE(out.status.success()) << out.stderr_text;
  return out.stdout_text;
}

TEST(SopsConfig, Template) {
  // The pattern is secrets/.*\.yaml with one backslash: 8 characters up to the slash, 2 for `.*`,
  // 2 for `\.` and 4 for yaml. A doubled backslash would make it 17.
  EXPECT_EQ(kManagedPathRegex.size(), 16u);
  EXPECT_EQ(new_sops_config(kKey),
            std::string("creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age:\n      - ") + kKey + "\n");
  // The pattern stands unquoted in the template, where YAML takes a backslash literally. Reading
  // it back confirms that it still equals the managed one.
  EXPECT_EQ(recipients(new_sops_config(kKey)), std::vector<std::string>{kKey});
}

// A placeholder that occurs once is swapped in place, without a YAML rewrite. That is why the
// comments and spacing survive, no final line feed is added, and no managed rule appears although
// the one rule here has another pattern.
TEST(SopsConfig, APlaceholderOnceIsReplacedInTheText) {
  const std::string text = "# keep me\ncreation_rules:\n- path_regex: x\n  age: AGE_PUBLIC_KEY_PLACEHOLDER   # mine";
  EXPECT_EQ(*updated_sops_config(text, kKey),
            std::string("# keep me\ncreation_rules:\n- path_regex: x\n  age: ") + kKey + "   # mine");
}

// An existing managed rule is extended, and a missing one is appended. For example, a rule whose
// `age` is the string `other` ends with the list [other, kKey], while a rule without `age`, or
// with a null one, ends with [kKey]. Some rows repeat the placeholder in a comment or in the list
// so that it occurs more than once, which keeps them off the plain text replacement tested above.
TEST(SopsConfig, Merges) {
  const std::string other = "age1otherrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> recipients;  // of the managed rule afterwards
    // Set where the key is already present and the text must come back byte for byte. Rows that
    // leave it false are not checked for a change.
    bool unchanged = false;
  };
  const Case cases[] = {
      {"wider rule kept, managed rule appended",
       "creation_rules:\n  - path_regex: secrets/.*\n    age: " + other + "\n",
       {kKey}},
      {"string becomes a sequence",
       "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: " + other + "\n",
       {other, kKey}},
      {"the same key as a string stays",
       std::string("creation_rules:\n  - path_regex: 'secrets/.*\\.yaml'\n    age: ") + kKey + "  # note\n",
       {kKey},
       true},
      {"the key in a sequence stays",
       std::string("creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: [") + kKey + ", " + other + "]\n",
       {kKey, other},
       true},
      {"another sequence gets the key",
       "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age:\n      - " + other + "\n",
       {other, kKey}},
      {"age missing", "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n", {kKey}},
      {"age null", "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age:\n", {kKey}},
      {"the placeholder string",
       "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: AGE_PUBLIC_KEY_PLACEHOLDER\n"
       "# AGE_PUBLIC_KEY_PLACEHOLDER\n",
       {kKey}},
      // A list that still holds the placeholder is the template's: the key
      // replaces the whole list, the other recipients in it are dropped.
      {"the placeholder in a sequence",
       "creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age:\n      - AGE_PUBLIC_KEY_PLACEHOLDER\n      - " +
           other + "\n      - AGE_PUBLIC_KEY_PLACEHOLDER\n",
       {kKey}},
      {"the placeholder in a sequence with the key",
       std::string("creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: [") + kKey + ", " + other +
           ", AGE_PUBLIC_KEY_PLACEHOLDER]\n# AGE_PUBLIC_KEY_PLACEHOLDER\n",
       {kKey}},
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
      // Comparing the text, not the data, catches a needless rewrite that would lose the quotes,
      // the flow style or the trailing note.
      EXPECT_EQ(*updated, c.text);
    }
    // Holds for these rows because each input ends with a line feed.
    EXPECT_TRUE(updated->ends_with('\n'));
    // Other rules and keys stay.
    if (c.text.starts_with("keys")) {
      // The `keys` row has no creation_rules, so adding them must not replace what the root
      // already holds.
      EXPECT_TRUE(YAML::Load(*updated)["keys"].IsSequence());
    }
    if (c.text.find("secrets/.*\n") != std::string::npos) {
      // The line feed right after the star picks out the wider rule, since the managed pattern
      // goes on with \.yaml there. Index 0 also shows that the managed rule was added behind it.
      EXPECT_EQ(YAML::Load(*updated)["creation_rules"][0]["path_regex"].as<std::string>(), "secrets/.*");
    }
  }
}

// A rewrite keeps every scalar what it was: quoted ones stay text, plain
// ones keep their type, tags and shared (anchored) nodes stay.
TEST(SopsConfig, TheRewriteKeepsEveryValueAsItWasRead) {
  const std::string other = "age1otherrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr";
  // The values are chosen so that losing or adding quotes changes what PyYAML reads: "0123" is
  // text, but bare 0123 would be the octal number 83, and 'yes' is text where a bare yes is True.
  // The first two rows extend an existing managed rule, and the last one has none, so a rule is
  // appended next to the aliases.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"quoted and plain scalars",
       "creation_rules:\n"
       "  - path_regex: keys/.*\\.json\n"
       "    pgp: \"0123\"\n"
       "    shamir_threshold: '2'\n"
       "    mfa: 'yes'\n"
       "    strict: \"true\"\n"
       "    loose: yes\n"
       "    count: 42\n"
       "    ratio: 1.5e3\n"
       "    hex: 0x1F\n"
       "    dotted: \"1.0\"\n"
       "    nothing: ~\n"
       "    empty:\n"
       "    spaced: \"  a: b  \"\n"
       "    it's: 'it''s'\n"
       "    \"7\": seven\n"
       "    8: eight\n"
       "  - path_regex: secrets/.*\\.yaml\n"
       "    age: " +
           other +
           "\n"
           "    encrypted_regex: '^(data|stringData)$'\n"},
      {"tags, block scalars and flow collections",
       "stores: !!str 42\n"
       "mine: !local text\n"
       "note: |\n"
       "  two\n"
       "  lines\n"
       "folded: >\n"
       "  one\n"
       "  line\n"
       "flow: {a: '1', b: [\"2\", 3, 'no']}\n"
       "creation_rules:\n"
       "  - path_regex: secrets/.*\\.yaml\n"
       "    age: ['" +
           other + "']\n"},
      {"anchors and aliases, also a node that refers to itself",
       "base: &base {kms: '0042', region: \"on\"}\n"
       "loop: &loop [1, '1', *loop]\n"
       "creation_rules:\n"
       "  - <<: *base\n"
       "    path_regex: other/.*\n"
       "  - *base\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = updated_sops_config(c.text, kKey);
    ASSERT_TRUE(updated) << updated.error().full_message();
    // Without this, an update that returned its input would pass the comparison below without
    // having rewritten anything.
    ASSERT_NE(*updated, c.text);
    // Both readings leave out the managed rule, so this covers the rest of the file; the
    // recipients of that rule are checked next.
    EXPECT_EQ(python_reading(*updated), python_reading(c.text)) << *updated;
    const auto mine = recipients(*updated);
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(mine.empty()) << *updated;
    // The new key goes behind the recipients that were there before.
    EXPECT_EQ(mine.back(), kKey);
  }
}

// A file of several documents is refused rather than cut to its first.
TEST(SopsConfig, SeveralDocumentsAreRefused) {
  // In the second text nothing follows the marker, yet `---` opens another document, so it counts
  // as two.
  for (const std::string text : {"creation_rules: []\n---\nother: 1\n", "keys: []\n---\n"}) {
    auto updated = updated_sops_config(text, kKey);
    ASSERT_FALSE(updated) << *updated;
    EXPECT_EQ(updated.error().message(),
              "SOPS config holds 2 YAML documents; only a configuration of one document can be updated");
  }
  // One document between its markers is one document.
  auto marked = updated_sops_config("---\ncreation_rules: []\n...\n", kKey);
  // The markers `---` and `...` begin and end a document without adding one.
  ASSERT_TRUE(marked) << marked.error().full_message();
  EXPECT_EQ(recipients(*marked), std::vector<std::string>{kKey});
}

// The syntax check of edited YAML files and the rewrite count the documents
// of a text alike, each refusing several with its own text, and a text the
// reader refuses fails both for the same reason.
TEST(SopsConfig, TheRewriteAndTheSyntaxCheckCountDocumentsAlike) {
  struct Case {
    std::string text;
    std::size_t documents;
  };
  // A text with nothing but a comment holds no document, and both functions accept it just like a
  // single one. A trailing `---` raises the count, while a leading one does not.
  const std::vector<Case> cases = {
      {"# nothing but a comment\n", 0},           {"creation_rules: []\n", 1},
      {"---\ncreation_rules: []\n...\n", 1},      {"---\ncreation_rules: []\n", 1},
      {"creation_rules: []\n---\nother: 1\n", 2}, {"keys: []\n---\n", 2},
      {"a: 1\n---\nb: 2\n---\nc: 3\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto documents = file_ops::yaml_documents(c.text);
    ASSERT_TRUE(documents) << documents.error().full_message();
    EXPECT_EQ(documents->size(), c.documents);
    const auto checked = file_ops::parse_yaml(c.text);
    const auto updated = updated_sops_config(c.text, kKey);
    // The limit is at most one document, so zero passes as well.
    EXPECT_EQ(checked.has_value(), c.documents <= 1);
    EXPECT_EQ(updated.has_value(), c.documents <= 1);
    // The errors are read just for the rows that must be refused, because the other results hold a
    // value.
    if (c.documents > 1) {
      EXPECT_EQ(checked.error().message(),
                "deserializing from YAML containing more than one document is not supported");
      EXPECT_EQ(updated.error().message(),
                fmt::format("SOPS config holds {} YAML documents; only a configuration of one document can be updated",
                            c.documents));
    }
  }
  // The flow sequence is left open, so the text fails in the reader before documents can be
  // counted.
  const std::string broken = "creation_rules: [\n";
  const auto checked = file_ops::parse_yaml(broken);
  const auto updated = updated_sops_config(broken, kKey);
  ASSERT_FALSE(checked);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "Failed to parse SOPS config YAML");
  // The rewrite puts its own message on top and keeps the reader's error as the root cause.
  // Equality with the syntax check holds as long as both go through the same reader and pass its
  // words on.
  EXPECT_EQ(updated.error().root_cause(), checked.error().message());
}

// An empty text has no final line feed, so the configuration made from it has none either. A text
// of one line feed gives a result that ends with exactly one. In the empty case the managed rule
// is still created.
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
  // yaml-cpp holds a plain true or 42 as a scalar node just like text, so the kind of node alone
  // does not tell a recipient from a boolean or a number. One wrong element refuses the whole
  // list, as in [age1x, 7]. Null is treated differently from a wrong type: an empty creation_rules
  // or a null document is accepted in the Merges test, while the number 5 or a sequence at the
  // root is refused here.
  const Case cases[] = {
      {"creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: {a: 1}\n",
       "Managed SOPS rule has unsupported `age` type; expected sequence or string"},
      // A recipient is text: a boolean or a number is no age key.
      {"creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: true\n",
       "Managed SOPS rule has unsupported `age` type; expected sequence or string"},
      {"creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: 42\n",
       "Managed SOPS rule has unsupported `age` type; expected sequence or string"},
      {"creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: [age1x, 7]\n",
       "Managed SOPS rule has unsupported `age` type; expected sequence or string"},
      {"creation_rules:\n  - path_regex: secrets/.*\\.yaml\n    age: [age1x, [age1y]]\n",
       "Managed SOPS rule has unsupported `age` type; expected sequence or string"},
      {"creation_rules: 5\n", "`creation_rules` must be a YAML sequence"},
      {"- a\n- b\n", "SOPS config root must be a YAML mapping object"},
      {"creation_rules: [\n", "Failed to parse SOPS config YAML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto updated = updated_sops_config(c.text, kKey);
    ASSERT_FALSE(updated);
    // The whole message is compared, so a change of wording in the updater has to be made here
    // too.
    EXPECT_EQ(updated.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ravlin::evolve::ensure_secret
