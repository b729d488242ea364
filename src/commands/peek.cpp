/*
 * Forwards window and indicator commands to the peek layer and turns its outcomes into command
 * answers. Operations that can fail share one helper, which maps success to an ok result and
 * labels an error with the command's name. Reading the indicator state has no failure path and is
 * logged before and after.
 */
#include "commands/peek.hpp"

#include "commands/helpers.hpp"
#include "logging/log.hpp"
#include "peek/peek.hpp"
#include "wire/codec.hpp"

namespace ravlin::commands::peek {

namespace {

Result<shared_types::OkResult> ok_or_captured(std::string_view command, const Result<void>& outcome) {
  // The error is reported under the name passed in, so each caller has to give its own command's
  // name.
  if (!outcome) return std::unexpected(helpers::capture_err(command, outcome.error()));
  return shared_types::OkResult{true};
}

}  // namespace

Result<shared_types::OkResult> preview_indicator_update(const platform::AppHandle& app,
                                                        const shared_types::PreviewIndicatorState& state) {
  // The full qualification is needed: inside this namespace a plain peek:: would find
  // commands::peek first.
  return ok_or_captured("preview_indicator_update", ravlin::peek::update_preview_indicator(app, state));
}

shared_types::PreviewIndicatorState preview_indicator_get_state(const platform::AppHandle& app) {
  logging::debug("commands::peek", "preview_indicator_get_state called");
  // Read once, so the logged state and the answered one are the same snapshot.
  shared_types::PreviewIndicatorState state = ravlin::peek::get_preview_indicator_state(app);
  logging::debug("commands::peek", "Current preview indicator state: {}", wire::debug_text(state));
  return state;
}

Result<shared_types::OkResult> preview_indicator_show(const platform::AppHandle& app) {
  return ok_or_captured("preview_indicator_show", ravlin::peek::show_preview_indicator(app));
}

Result<shared_types::OkResult> preview_indicator_hide(const platform::AppHandle& app) {
  return ok_or_captured("preview_indicator_hide", ravlin::peek::hide_preview_indicator(app));
}

Result<shared_types::OkResult> evolve_mascot_show(const platform::AppHandle& app) {
  return ok_or_captured("evolve_mascot_show", ravlin::peek::show_evolve_mascot(app));
}

Result<shared_types::OkResult> evolve_mascot_hide(const platform::AppHandle& app) {
  return ok_or_captured("evolve_mascot_hide", ravlin::peek::hide_evolve_mascot(app));
}

Result<shared_types::OkResult> show_main_window(const platform::AppHandle& app) {
  return ok_or_captured("show_main_window", ravlin::peek::show_main_window(app));
}

// The answer is ok for true and false alike, so it does not tell a caller that the flag was
// stored.
shared_types::OkResult set_has_uncommitted_changes(bool) { return shared_types::OkResult{true}; }

}  // namespace ravlin::commands::peek
