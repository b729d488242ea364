// Results of the core commands and of settings export and import: every key
// always written, in field order for shell and procedure replies and sorted
// as generic values; the import result tagged on "status".

#include <gtest/gtest.h>

#include "record_checks.hpp"
#include "shared_types/core.hpp"
#include "shared_types/settings_io.hpp"

namespace ravlin::shared_types {
namespace {

// In each call the second argument is the text in field order and the third is the same object
// with sorted keys. A record whose fields already run alphabetically, such as Config with
// configDir before hostAttr, gives the same text twice.
TEST(CommandResults, WrittenForms) {
  checks::expect_forms(Config{"/etc/nix-darwin", std::nullopt}, R"({"configDir":"/etc/nix-darwin","hostAttr":null})",
                       R"({"configDir":"/etc/nix-darwin","hostAttr":null})");
  // A default-constructed OkResult already says true, so success needs no field to be set.
  checks::expect_forms(OkResult{}, R"({"ok":true})", R"({"ok":true})");
  checks::expect_forms(SetDirResult{"/x", true}, R"({"dir":"/x","changed":true})", R"({"changed":true,"dir":"/x"})");
  checks::expect_forms(CliToolsState{true, false, true}, R"({"claude":true,"codex":false,"opencode":true})",
                       R"({"claude":true,"codex":false,"opencode":true})");
  checks::expect_forms(NixCheckResult{}, R"({"installed":false,"version":null,"darwinRebuildAvailable":false})",
                       R"({"darwinRebuildAvailable":false,"installed":false,"version":null})");
  checks::expect_forms(RollbackResult{}, R"({"rollbackStorePath":null,"rollbackChangesetId":null})",
                       R"({"rollbackChangesetId":null,"rollbackStorePath":null})");
  // A negative changeset id is written as the number it is; only a missing id becomes null, as in
  // the default RollbackResult.
  checks::expect_forms(RollbackResult{"/nix/store/abc-darwin-system", -1},
                       R"({"rollbackStorePath":"/nix/store/abc-darwin-system","rollbackChangesetId":-1})",
                       R"({"rollbackChangesetId":-1,"rollbackStorePath":"/nix/store/abc-darwin-system"})");
  // The value holds real line breaks, while the expected raw strings hold a backslash and an n,
  // which is how JSON escapes them.
  checks::expect_forms(BuildCheckResult{false, "error: x\n  at y\n"},
                       R"({"passed":false,"output":"error: x\n  at y\n"})",
                       R"({"output":"error: x\n  at y\n","passed":false})");
  checks::expect_forms(ConfigEditApplyResult{true, 0}, R"({"ok":true,"count":0})", R"({"count":0,"ok":true})");

  // The alternative held decides the tag. It comes first in field order, but once the keys are
  // sorted it is an ordinary key and moves behind flakeDir.
  checks::expect_forms(ImportConfigResult{ImportConfigResult::Imported{"/home/u/cfg", true, std::nullopt}},
                       R"({"status":"imported","dir":"/home/u/cfg","changed":true,"flakeDir":null})",
                       R"({"changed":true,"dir":"/home/u/cfg","flakeDir":null,"status":"imported"})");
  checks::expect_forms(ImportConfigResult{ImportConfigResult::NeedsFlakeDirChoice{"/tmp/clone", {"a", "b/c"}}},
                       R"({"status":"needsFlakeDirChoice","cloneDir":"/tmp/clone","flakeDirs":["a","b/c"]})",
                       R"({"cloneDir":"/tmp/clone","flakeDirs":["a","b/c"],"status":"needsFlakeDirChoice"})");

  // An empty list of skipped keys is written as [] and not as null, so a reader can loop over it
  // without a check.
  checks::expect_forms(ExportResult{"/home/u/ravlin-settings.json", 12, {}},
                       R"({"path":"/home/u/ravlin-settings.json","keysWritten":12,"keysSkipped":[]})",
                       R"({"keysSkipped":[],"keysWritten":12,"path":"/home/u/ravlin-settings.json"})");
  checks::expect_forms(ImportResult{"/x.json", 3}, R"({"path":"/x.json","keysImported":3})",
                       R"({"keysImported":3,"path":"/x.json"})");
}

// Describing a type enters it in the collection under its name, and the lookups below go by that
// name, so each describe call must come before its find.
TEST(CommandResults, Descriptions) {
  wire::TypeCollection types;
  wire::describe<ImportConfigResult>(types);
  wire::describe<RollbackResult>(types);
  wire::describe<ConfigEditApplyResult>(types);
  wire::describe<SetDirResult>(types);
  wire::describe<NixCheckResult>(types);
  wire::describe<ExportResult>(types);
  const auto number = wire::DataType::of(wire::DataType::Kind::Number);

  const auto* import = types.find("ImportConfigResult");
  // The pointer is dereferenced from here on, so a missing entry has to end the test at once; the
  // size check on the variants guards the indexing in the same way.
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(import->shape, wire::NamedType::Shape::InternalUnion);
  EXPECT_EQ(import->tag, "status");
  ASSERT_EQ(import->variants.size(), 2u);
  EXPECT_EQ(import->variants[1].name, "needsFlakeDirChoice");
  // Documentation text is compared exactly: each line keeps its leading space, and the lines are
  // joined by newlines with none at the end.
  EXPECT_EQ(import->variants[1].doc,
            " Several nested flake candidates were found and no root flake broke the\n"
            " tie. Nothing was finalized: the imported tree is kept at `clone_dir`\n"
            " for the user to choose from (`config.finalizeImport`) or discard\n"
            " (`config.discardImport`).");
  // The tag is not counted among a variant's fields. With dir at index 0, changed is at index 1
  // and flakeDir at index 2, although status is written before them all.
  EXPECT_EQ(import->variants[0].fields[1].doc, " True when the selected directory differs from the previous one.");
  EXPECT_EQ(import->variants[0].fields[2].type,
            wire::DataType::nullable(wire::DataType::of(wire::DataType::Kind::String)));

  EXPECT_EQ(types.find("RollbackResult")->fields[1].type, wire::DataType::nullable(number));
  EXPECT_EQ(types.find("ConfigEditApplyResult")->fields[1].type, number);
  EXPECT_EQ(types.find("SetDirResult")->doc,
            " Result returned when the config directory is set (typed or picked).\n"
            " State mirrors (evolve state, git state, hosts) flow through the\n"
            " `*_changed` events; this only carries genuine command results.");
  EXPECT_EQ(types.find("NixCheckResult")->doc,
            " Result of `nix_check` \u2014 reports whether Nix and darwin-rebuild are available.");
  const auto* exported = types.find("ExportResult");
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(exported->fields[2].type, wire::DataType::list(wire::DataType::of(wire::DataType::Kind::String)));
  // These fields carry no documentation, and the description must show that as empty text; the key
  // is printed to tell which field failed.
  for (const auto& f : exported->fields) EXPECT_TRUE(f.doc.empty()) << f.key;
}

}  // namespace
}  // namespace ravlin::shared_types
