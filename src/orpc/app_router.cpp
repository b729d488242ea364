/*
 * Assembles the complete router by taking the github group's router as the root and nesting the
 * other groups' routers into it. Each call builds a new router and returns it by value. The
 * headers are fewer than the groups, since one header can declare several: orpc/adoption.hpp alone
 * provides homebrew, launchd and scanner.
 */
#include "orpc/app_router.hpp"

#include "orpc/account.hpp"
#include "orpc/adoption.hpp"
#include "orpc/config.hpp"
#include "orpc/darwin.hpp"
#include "orpc/editor.hpp"
#include "orpc/evolve_mascot.hpp"
#include "orpc/flake.hpp"
#include "orpc/git.hpp"
#include "orpc/github.hpp"
#include "orpc/history.hpp"
#include "orpc/machine.hpp"
#include "orpc/models.hpp"
#include "orpc/onboarding.hpp"
#include "orpc/preview_indicator.hpp"
#include "orpc/session_settings.hpp"
#include "orpc/settings.hpp"
#include "orpc/summarized_changes.hpp"
#include "orpc/sync.hpp"
#include "orpc/updater.hpp"

namespace ravlin::orpc {

Router app_router() {
  // The github group is the root, its procedures already under "github.".
  Router router = github::routes();
  // The string is the prefix callers use: "account" here and "signIn" in the group make
  // "account.signIn". Handlers also spell that full key when they answer, so renaming a group here
  // means changing the keys inside it too.
  router.nest("account", account::routes());
  router.nest("config", config::routes());
  router.nest("flake", flake::routes());
  router.nest("path", path::routes());
  // Prefixes are camelCase where the C++ namespaces use underscores, so evolve_state is reached as
  // "evolveState".
  router.nest("evolveState", evolve_state::routes());
  router.nest("darwin", darwin::routes());
  router.nest("summarizedChanges", summarized_changes::routes());
  router.nest("history", history::routes());
  router.nest("git", git::routes());
  router.nest("previewIndicator", preview_indicator::routes());
  router.nest("homebrew", homebrew::routes());
  router.nest("launchd", launchd::routes());
  router.nest("scanner", scanner::routes());
  router.nest("system", system::routes());
  router.nest("sync", sync::routes());
  router.nest("feedback", feedback::routes());
  router.nest("settings", settings::routes());
  router.nest("devConfigs", dev_configs::routes());
  router.nest("cli", cli::routes());
  router.nest("models", models::routes());
  router.nest("promptHistory", prompt_history::routes());
  router.nest("evolveMascot", evolve_mascot::routes());
  router.nest("permissions", permissions::routes());
  router.nest("editor", editor::routes());
  router.nest("lsp", lsp::routes());
  router.nest("updater", updater::routes());
  router.nest("nix", nix::routes());
  router.nest("onboarding", onboarding::routes());
  router.nest("preferences", preferences::routes());
  return router;
}

}  // namespace ravlin::orpc
