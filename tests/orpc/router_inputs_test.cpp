// Every procedure key of the application's router, with the input it decodes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orpc/app_router.hpp"
#include "orpc/router.hpp"
#include "wire/types.hpp"

namespace ravlin::orpc {
namespace {

// What a key's entry says it decodes: the input record's name, "string" for
// a bare string, "none" for a procedure without input.
std::string input_name(const Procedure& p) {
  // A procedure without input has an empty `input`, so this test must come before the dereference
  // below. For `github.status` the function ends here with "none".
  if (!p.input) return "none";
  // Describing a type needs a collection to work with. A new one is made for each call and dropped
  // at the end, because only the returned description is read.
  wire::TypeCollection types;
  // `p.input` holds a callable, not a finished description: the first star unwraps the optional
  // value, and the call then yields the type.
  const wire::DataType t = (*p.input)(types);
  // A named record is described as a reference, and only its name is compared. `account.signIn`
  // and `account.signInWeb` therefore both give "SignInInput", and a change to the record's fields
  // goes unnoticed here.
  if (t.kind == wire::DataType::Kind::Reference) return t.reference.name;
  if (t.kind == wire::DataType::Kind::String) return "string";
  // No row of the table uses this text, so an input of any other kind shows up as a mismatch in
  // the test instead of passing quietly.
  return "unnamed input";
}

// Every procedure of every group, with its input, as the procedure groups
// define them.
const std::vector<std::pair<std::string, std::string>> kExpected = {
    {"github.bootstrapStart", "none"},
    {"github.bootstrapStatus", "GithubBootstrapStatusInput"},
    {"github.connectStart", "none"},
    {"github.status", "none"},
    {"github.listRepos", "none"},
    {"github.disconnect", "none"},
    {"github.import", "GithubImportInput"},
    {"account.status", "none"},
    {"account.signIn", "SignInInput"},
    {"account.signInWeb", "SignInInput"},
    {"account.signUpWeb", "SignUpWebInput"},
    {"account.sendOtp", "SendOtpInput"},
    {"account.verifyOtp", "VerifyOtpInput"},
    {"account.signOut", "none"},
    {"account.setServerUrl", "SetServerUrlInput"},
    {"config.get", "none"},
    {"config.getThisHostname", "none"},
    {"config.setHostAttr", "ConfigSetHostAttrInput"},
    {"config.setDir", "ConfigSetDirInput"},
    {"config.prepareNewDir", "ConfigSetDirInput"},
    {"config.pickDir", "none"},
    {"config.pickFolder", "none"},
    {"config.pickZip", "none"},
    {"config.importGithub", "ConfigImportGithubInput"},
    {"config.importZip", "ConfigImportZipInput"},
    {"config.createFromTemplate", "ConfigCreateFromTemplateInput"},
    {"config.finalizeImport", "ConfigFinalizeImportInput"},
    {"config.discardImport", "ConfigDiscardImportInput"},
    {"flake.exists", "none"},
    {"flake.existsAt", "FlakeExistsAtInput"},
    {"flake.locate", "FlakeLocateInput"},
    {"flake.bootstrapDefault", "BootstrapDefaultConfigInput"},
    {"flake.listHosts", "none"},
    {"path.exists", "PathExistsInput"},
    {"path.normalize", "PathNormalizeInput"},
    {"evolveState.get", "none"},
    {"evolveState.clear", "none"},
    {"darwin.evolve", "EvolveInput"},
    {"darwin.fixWithAi", "FixWithAiInput"},
    {"darwin.evolveCancel", "none"},
    {"darwin.evolveAnswer", "EvolveAnswerInput"},
    {"darwin.buildCheck", "none"},
    {"darwin.evolveFromManual", "none"},
    {"darwin.applyStreamStart", "ApplyStreamStartInput"},
    {"darwin.checkEtcClobber", "none"},
    {"darwin.checkAppManagement", "none"},
    {"darwin.activateStorePath", "ActivateStorePathInput"},
    {"darwin.finalizeApply", "none"},
    {"darwin.finalizeRollback", "FinalizeRollbackInput"},
    {"darwin.rollbackErase", "none"},
    {"darwin.prepareRestore", "RestoreTargetInput"},
    {"darwin.abortRestore", "none"},
    {"darwin.finalizeRestore", "RestoreTargetInput"},
    {"darwin.rebuildStatus", "none"},
    {"darwin.helperStatus", "none"},
    {"darwin.helperRegister", "none"},
    {"darwin.helperUnregister", "none"},
    {"darwin.syncAgentStatus", "none"},
    {"darwin.syncAgentInstall", "InstallSyncAgentInput"},
    {"darwin.syncAgentUninstall", "none"},
    {"summarizedChanges.getChangeMap", "none"},
    {"summarizedChanges.findChangeMap", "none"},
    {"summarizedChanges.summarizeCurrent", "none"},
    {"summarizedChanges.generateCommitMessage", "none"},
    {"history.get", "GetHistoryInput"},
    {"history.generateFrom", "GenerateHistoryFromInput"},
    {"git.commit", "GitCommitInput"},
    {"git.commitFile", "GitCommitFileInput"},
    {"git.discardFile", "GitDiscardFileInput"},
    {"git.fileDiffContents", "GitFileDiffContentsInput"},
    {"git.state", "none"},
    {"git.status", "none"},
    {"git.statusAndCache", "none"},
    {"git.pullFromUpstream", "none"},
    {"previewIndicator.show", "none"},
    {"previewIndicator.hide", "none"},
    {"previewIndicator.update", "PreviewIndicatorState"},
    {"previewIndicator.getState", "none"},
    {"homebrew.getStateDiff", "none"},
    {"homebrew.applyDiff", "ApplyDiffInput"},
    {"homebrew.addItems", "AddItemsInput"},
    {"launchd.scanItems", "none"},
    {"launchd.applyItems", "ApplyItemsInput"},
    {"scanner.getRecommendedPrompt", "none"},
    {"scanner.scanDefaults", "none"},
    {"scanner.applyDefaults", "ApplyDefaultsInput"},
    {"system.installLocation", "none"},
    {"sync.status", "none"},
    {"sync.push", "none"},
    {"sync.pull", "none"},
    {"feedback.gatherMetadata", "GatherMetadataInput"},
    {"feedback.isAvailable", "none"},
    {"feedback.submit", "string"},
    {"settings.export", "ExportInput"},
    {"settings.import", "none"},
    {"devConfigs.schemas", "none"},
    {"devConfigs.values", "none"},
    {"devConfigs.set", "SetInput"},
    {"cli.checkTools", "none"},
    {"cli.listModels", "ListModelsInput"},
    {"models.getCached", "ProviderInput"},
    {"models.setCached", "SetCachedInput"},
    {"models.clearCached", "ProviderInput"},
    {"promptHistory.get", "none"},
    {"promptHistory.add", "AddInput"},
    {"evolveMascot.show", "none"},
    {"evolveMascot.hide", "none"},
    {"permissions.get", "none"},
    {"permissions.refresh", "none"},
    {"permissions.request", "RequestInput"},
    {"editor.readFile", "ReadFileInput"},
    {"editor.writeFile", "WriteFileInput"},
    {"lsp.start", "none"},
    {"lsp.send", "SendInput"},
    {"lsp.stop", "none"},
    {"updater.checkUpdate", "none"},
    {"updater.installUpdate", "none"},
    {"updater.installVersion", "InstallVersionInput"},
    {"updater.relaunch", "none"},
    {"updater.clearPinnedVersion", "none"},
    {"nix.check", "none"},
    {"nix.installState", "none"},
    {"onboarding.reset", "none"},
    {"onboarding.getState", "none"},
    {"onboarding.complete", "none"},
    {"preferences.get", "none"},
};

// Builds one map from the router and one from the table, then compares them in both directions:
// first each table row against the router, then each registered key against the table. A procedure
// added, removed or given another input record needs the matching change in `kExpected`.
TEST(RouterInputs, EveryKeyOnceWithItsInput) {
  const Router router = app_router();

  // The map below would merge a repeated key into one entry, so repeats are caught by this set:
  // `insert` returns false in `second` when the key is already there.
  std::set<std::string> seen;
  std::map<std::string, std::string> registered;
  for (const auto& key : router.keys()) {
    EXPECT_TRUE(seen.insert(key).second) << "registered twice: " << key;
    const Procedure* p = router.find(key);
    // An assertion that ends the test, unlike the expectation above, because the pointer is
    // dereferenced on the next line.
    ASSERT_NE(p, nullptr) << key;
    registered[key] = input_name(*p);
  }

  // Copying the table into a map gives lookup by key for the reverse check. `emplace` leaves an
  // existing entry alone and reports false, so a row written twice stops the test even if both
  // rows name the same input.
  std::map<std::string, std::string> expected;
  for (const auto& [key, input] : kExpected)
    ASSERT_TRUE(expected.emplace(key, input).second) << "table repeats " << key;
  // The number is written out so that a row lost from the table together with its procedure still
  // fails. Adding a procedure means adding its row and raising this number.
  ASSERT_EQ(expected.size(), 126u);

  for (const auto& [key, input] : expected) {
    const auto it = registered.find(key);
    // A missing key is recorded and the loop goes on, so one run lists all the missing keys. The
    // `continue` also keeps the end iterator from being dereferenced below.
    if (it == registered.end()) {
      ADD_FAILURE() << "not registered: " << key;
      continue;
    }
    EXPECT_EQ(it->second, input) << key;
  }
  // The reverse direction: a key that was registered without a table row is named here along with
  // its input, which the loop above cannot see.
  for (const auto& [key, input] : registered)
    EXPECT_TRUE(expected.contains(key)) << "registered but not a procedure: " << key << " (" << input << ")";
  // `size()` is asked separately from `keys()`, so a router whose count disagrees with its list of
  // keys fails here even when both loops pass.
  EXPECT_EQ(router.size(), expected.size());
}

}  // namespace
}  // namespace ravlin::orpc
