/*
 * Connects two separate routers to the editor commands, one for files and one for the language
 * server. A handler unpacks its input, calls the command with the app from the context and passes
 * the result through `answer_twin` under its full key. No state is held here between calls.
 */
#include "orpc/editor.hpp"

#include <string>

#include "commands/editor.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/procedure_inputs.hpp"

namespace ravlin::orpc {

namespace cmd = commands::editor;

namespace editor {

Router routes() {
  using shared_types::ReadFileInput;
  using shared_types::WriteFileInput;
  Router r;
  r.add("readFile", procedure<ReadFileInput>([](const OrpcCtx& ctx, ReadFileInput in) -> HandlerResult<std::string> {
          return helpers::answer_twin("editor.readFile", cmd::editor_read_file(ctx.app, in.rel_path));
        }));
  // Path and content travel together, so a save doesn't depend on an earlier read.
  r.add("writeFile", procedure<WriteFileInput>([](const OrpcCtx& ctx, WriteFileInput in) -> HandlerResult<void> {
          return helpers::answer_twin("editor.writeFile", cmd::editor_write_file(ctx.app, in.rel_path, in.content));
        }));
  return r;
}

}  // namespace editor

namespace lsp {

Router routes() {
  using shared_types::SendInput;
  Router r;
  r.add("start", procedure([](const OrpcCtx& ctx) -> HandlerResult<void> {
          return helpers::answer_twin("lsp.start", cmd::lsp_start(ctx.app));
        }));
  // The reply tells only whether the message was handed over; the server's answers arrive as
  // events.
  r.add("send", procedure<SendInput>([](const OrpcCtx& ctx, SendInput in) -> HandlerResult<void> {
          return helpers::answer_twin("lsp.send", cmd::lsp_send(ctx.app, in.message));
        }));
  r.add("stop", procedure([](const OrpcCtx& ctx) -> HandlerResult<void> {
          return helpers::answer_twin("lsp.stop", cmd::lsp_stop(ctx.app));
        }));
  return r;
}

}  // namespace lsp

}  // namespace ravlin::orpc
