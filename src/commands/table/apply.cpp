/*
 * Binds the commands that apply, finalise and roll back a system configuration to their functions
 * in apply. Handlers with arguments read them first and return early on a bad one; the others need
 * just the app handle.
 */
#include "commands/apply.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_apply(CommandTable& table) {
  table.add({"darwin_apply_stream_start", Mode::Async, "darwin.applyStreamStart"}, [](const Call& call) -> Reply {
    // An absent hostOverride is not an error: the empty optional is passed on, and the choice of
    // host is left to the apply function.
    auto host = TRY(call.args.optional<std::string>("hostOverride"));
    return reply(apply::darwin_apply_stream_start(call.app, host));
  });
  table.add({"finalize_apply", Mode::Async, "darwin.finalizeApply"},
            [](const Call& call) { return reply(apply::finalize_apply(call.app)); });
  // The two arguments are independent. A call with changesetId 7 and no storePath passes an empty
  // optional and 7.
  table.add({"finalize_rollback", Mode::Async, "darwin.finalizeRollback"}, [](const Call& call) -> Reply {
    auto store_path = TRY(call.args.optional<std::string>("storePath"));
    auto changeset_id = TRY(call.args.optional<std::int64_t>("changesetId"));
    return reply(apply::finalize_rollback(call.app, store_path, changeset_id));
  });
  // Unlike in finalize_rollback, storePath is required here, so a call without it fails before any
  // activation.
  table.add({"darwin_activate_store_path", Mode::Async, "darwin.activateStorePath"}, [](const Call& call) -> Reply {
    auto store_path = TRY(call.args.required<std::string>("storePath"));
    return reply(apply::darwin_activate_store_path(call.app, store_path));
  });
  table.add({"get_rebuild_status", Mode::Async, "darwin.rebuildStatus"},
            [](const Call& call) { return reply(apply::get_rebuild_status(call.app)); });
  table.add({"darwin_rebuild_prefetch", Mode::Async, ""},
            [](const Call& call) { return reply(apply::darwin_rebuild_prefetch(call.app)); });
}

}  // namespace ravlin::commands::table
