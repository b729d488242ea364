/*
 * Registers the indicator's procedures. The three that change the window pass the outcome of a
 * peek call to run_window_step, together with the procedure key and the command name, and answer
 * what it returns. Reading the state skips that step and only writes debug lines around the read.
 */
#include "orpc/preview_indicator.hpp"

#include "logging/log.hpp"
#include "orpc/window_procedures.hpp"
#include "peek/peek.hpp"
#include "wire/codec.hpp"

namespace ravlin::orpc::preview_indicator {

using shared_types::OkResult;
using shared_types::PreviewIndicatorState;

Router routes() {
  Router r;
  r.add("show", procedure([](const OrpcCtx& ctx) -> HandlerResult<OkResult> {
          return detail::run_window_step("previewIndicator.show", "preview_indicator_show",
                                         peek::show_preview_indicator(ctx.app));
        }));
  r.add("hide", procedure([](const OrpcCtx& ctx) -> HandlerResult<OkResult> {
          return detail::run_window_step("previewIndicator.hide", "preview_indicator_hide",
                                         peek::hide_preview_indicator(ctx.app));
        }));
  // The whole state is decoded from the input before the handler runs, so malformed input never
  // reaches the window.
  r.add("update", procedure<PreviewIndicatorState>(
                      [](const OrpcCtx& ctx, PreviewIndicatorState state) -> HandlerResult<OkResult> {
                        return detail::run_window_step("previewIndicator.update", "preview_indicator_update",
                                                       peek::update_preview_indicator(ctx.app, state));
                      }));
  r.add("getState", procedure([](const OrpcCtx& ctx) -> HandlerResult<PreviewIndicatorState> {
          logging::debug("commands::peek", "preview_indicator_get_state called");
          // Held in a local so that the logged state and the answered one are the same reading.
          PreviewIndicatorState state = peek::get_preview_indicator_state(ctx.app);
          logging::debug("commands::peek", "Current preview indicator state: {}", wire::debug_text(state));
          return state;
        }));
  return r;
}

}  // namespace ravlin::orpc::preview_indicator
