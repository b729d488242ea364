/*
 * Binds file reading and writing for the editor, and the starting, feeding and stopping of a
 * language server, to the editor functions. Paths and messages pass through as received, so any
 * check on them has to happen in those functions.
 */
#include "commands/editor.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_editor(CommandTable& table) {
  table.add({"editor_read_file", Mode::Async, "editor.readFile"}, [](const Call& call) -> Reply {
    const auto rel_path = TRY(call.args.required<std::string>("relPath"));
    return reply(editor::editor_read_file(call.app, rel_path));
  });
  // Both arguments are read before the write begins, so a request without content fails and leaves
  // the file untouched. The path comes first in the call, and both are strings.
  table.add({"editor_write_file", Mode::Async, "editor.writeFile"}, [](const Call& call) -> Reply {
    const auto rel_path = TRY(call.args.required<std::string>("relPath"));
    const auto content = TRY(call.args.required<std::string>("content"));
    return reply(editor::editor_write_file(call.app, rel_path, content));
  });
  table.add({"lsp_start", Mode::Async, "lsp.start"},
            [](const Call& call) { return reply(editor::lsp_start(call.app)); });
  table.add({"lsp_send", Mode::Async, "lsp.send"}, [](const Call& call) -> Reply {
    const auto message = TRY(call.args.required<std::string>("message"));
    return reply(editor::lsp_send(call.app, message));
  });
  table.add({"lsp_stop", Mode::AsyncNoArgs, "lsp.stop"},
            [](const Call& call) { return reply(editor::lsp_stop(call.app)); });
}

}  // namespace ravlin::commands::table
