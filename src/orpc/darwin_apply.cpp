// The apply procedures: starting an apply or a re-activation, the two
// activation preflights run on their own, and the finalization afterwards.

#include "commands/apply.hpp"
#include "commands/helpers.hpp"
#include "orpc/darwin.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/preflight.hpp"
#include "shared_types/procedure_inputs.hpp"
#include "system/app_management_preflight.hpp"
#include "system/etc_preflight.hpp"
#include "system/preflight_paths.hpp"

namespace ravlin::orpc::darwin {

namespace {

// The stored host and the configuration directory, then the check; every
// failure but the missing host is reported under `command`.
template <typename Check>
auto run_preflight(const OrpcCtx& ctx, std::string_view key, std::string_view command, Check check)
    -> HandlerResult<typename decltype(check(std::string(), std::string()))::value_type> {
  // TRY leaves here with the error already under `key` when the host or the directory can't be
  // had, so the check runs only with both known. The pair arrives as host, directory, but `check`
  // takes directory, host. Both are strings, so a swap would still compile.
  auto [host, dir] = TRY(helpers::answer_twin(key, commands::helpers::get_hostname_and_config_dir(ctx.app, command)));
  // The failure is put under `command` first, and `answer_twin` then answers it under the
  // procedure's key. The result type follows from the `value_type` of what `check` returns, so a
  // new check needs an expected-like result.
  return helpers::answer_twin(key, commands::helpers::captured(command, check(dir, host)));
}

}  // namespace

// Each handler spells out its full key, the group name plus the name given to `add`, as "darwin."
// and "finalizeApply". The two are separate strings, so renaming a procedure means changing both.
void add_apply_procedures(Router& router) {
  using shared_types::ActivateStorePathInput;
  using shared_types::ApplyStreamStartInput;
  using shared_types::FinalizeRollbackInput;
  using shared_types::OkResult;
  router.add(
      "applyStreamStart",
      procedure<ApplyStreamStartInput>([](const OrpcCtx& ctx, ApplyStreamStartInput in) -> HandlerResult<OkResult> {
        // Only the host override is taken from the input; the context supplies everything else.
        return helpers::answer_twin("darwin.applyStreamStart",
                                    commands::apply::darwin_apply_stream_start(ctx.app, in.host_override));
      }).without_output_description());
  router.add("checkEtcClobber", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::EtcClobberCheckResult> {
               // The lambda holds `ctx` by reference, which is sound because `run_preflight` calls
               // it before returning and stores it nowhere.
               return run_preflight(ctx, "darwin.checkEtcClobber", "darwin_check_etc_clobber",
                                    [&](const std::string& dir, const std::string& host) {
                                      return system::etc_preflight::check_etc_clobber(dir, host,
                                                                                      system::preflight_paths(ctx.app));
                                    });
             }));
  router.add("checkAppManagement",
             procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::AppManagementCheckResult> {
               // Runs the same steps as the check above; only the names and the check itself
               // differ, so both take their host and directory from one lookup.
               return run_preflight(ctx, "darwin.checkAppManagement", "darwin_check_app_management",
                                    [&](const std::string& dir, const std::string& host) {
                                      return system::app_management_preflight::check_app_management(
                                          dir, host, system::preflight_paths(ctx.app));
                                    });
             }));
  router.add(
      "activateStorePath",
      procedure<ActivateStorePathInput>([](const OrpcCtx& ctx, ActivateStorePathInput in) -> HandlerResult<OkResult> {
        // The store path comes from the caller and is passed on unexamined here; judging it is
        // left to the command.
        return helpers::answer_twin("darwin.activateStorePath",
                                    commands::apply::darwin_activate_store_path(ctx.app, in.store_path));
      }).without_output_description());
  router.add("finalizeApply", procedure([](const OrpcCtx& ctx) -> HandlerResult<void> {
               return helpers::answer_twin("darwin.finalizeApply", commands::apply::finalize_apply(ctx.app));
             }));
  router.add("finalizeRollback",
             procedure<FinalizeRollbackInput>([](const OrpcCtx& ctx, FinalizeRollbackInput in) -> HandlerResult<void> {
               // Unlike `finalizeApply`, which works from the context alone, this one must be told
               // which store path and changeset it finishes.
               return helpers::answer_twin("darwin.finalizeRollback",
                                           commands::apply::finalize_rollback(ctx.app, in.store_path, in.changeset_id));
             }));
}

}  // namespace ravlin::orpc::darwin
