#include "types/emit.hpp"

#include "logging/log.hpp"
#include "state/session_log.hpp"
#include "utils/text.hpp"

namespace ravlin::types {

namespace {

constexpr std::string_view kTarget = "ravlin::types";

}  // namespace

void emit_evolve_event(const platform::AppHandle& app, shared_types::EvolveEvent event) {
  if (auto transcript = state::session_log::active_session_path(app)) {
    state::session_log::append_event_ordered(app, *transcript, "evolve_event", wire::to_value(event));
  }

  if (!app.has_window(kMainWindow)) return;

  if (event.event_type == shared_types::EvolveEventType::Question) {
    const auto focused = app.is_window_focused(kMainWindow);
    if (!focused || !*focused) {
      // The stand-in shell cannot fail these two; the shell's real ones can,
      // and a failure must not keep the question from the front end.
      app.request_user_attention(std::string(kMainWindow), platform::AttentionKind::Informational);
      app.notify({"ravlin needs your input", utils::truncate_with_ellipsis(event.summary, 120)});
    }
  }

  if (auto sent = app.emit(kEvolveEventName, wire::to_text(event)); !sent) {
    logging::warn(kTarget, "Failed to emit evolve event: {}", sent.error());
  }
}

}  // namespace ravlin::types
