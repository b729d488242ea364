/*
 * Binds the commands for the preview indicator, the evolve mascot and the main window to the peek
 * functions. Most handlers pass on just the app handle; those that take data decode it first and
 * return early when it does not fit.
 */
#include "commands/peek.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_peek(CommandTable& table) {
  // The state arrives as one complete record under "state", not as separate fields, so its
  // decoding decides which fields a caller must send.
  table.add({"preview_indicator_update", Mode::Async, "previewIndicator.update"}, [](const Call& call) -> Reply {
    auto state = TRY(call.args.required<shared_types::PreviewIndicatorState>("state"));
    return reply(peek::preview_indicator_update(call.app, state));
  });
  table.add({"preview_indicator_get_state", Mode::AsyncNoArgs, "previewIndicator.getState"},
            [](const Call& call) { return reply(peek::preview_indicator_get_state(call.app)); });
  table.add({"preview_indicator_show", Mode::Async, "previewIndicator.show"},
            [](const Call& call) { return reply(peek::preview_indicator_show(call.app)); });
  table.add({"preview_indicator_hide", Mode::Async, "previewIndicator.hide"},
            [](const Call& call) { return reply(peek::preview_indicator_hide(call.app)); });
  table.add({"evolve_mascot_show", Mode::Async, "evolveMascot.show"},
            [](const Call& call) { return reply(peek::evolve_mascot_show(call.app)); });
  table.add({"evolve_mascot_hide", Mode::Async, "evolveMascot.hide"},
            [](const Call& call) { return reply(peek::evolve_mascot_hide(call.app)); });
  table.add({"show_main_window", Mode::Async, ""},
            [](const Call& call) { return reply(peek::show_main_window(call.app)); });
  // The flag is passed without the app handle, unlike the other handlers here, so the function has
  // to keep or act on it without one. A missing hasChanges is an error and is not taken as false.
  table.add({"set_has_uncommitted_changes", Mode::Async, ""}, [](const Call& call) -> Reply {
    const bool has_changes = TRY(call.args.required<bool>("hasChanges"));
    return reply(peek::set_has_uncommitted_changes(has_changes));
  });
}

}  // namespace ravlin::commands::table
