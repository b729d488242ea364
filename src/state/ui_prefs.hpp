#pragma once
// The typed face of the global preferences for the rest of the program: one
// getter per preference others need (they answer none or false while the
// preferences are not managed), six setters, and the two operations behind
// the settings screen.

#include <optional>
#include <string>

#include "platform/app.hpp"
#include "shared_types/prefs.hpp"
#include "utils/error.hpp"

namespace ravlin::state::ui_prefs {

// The preferences as stored, or "GlobalPreferences observable is not
// managed": for a caller that acts on what is stored (the host an apply
// builds), where the defaults of the getters below would pass for a choice.
Result<shared_types::GlobalPreferences> read(const platform::AppHandle& app);

std::optional<std::string> evolve_provider(const platform::AppHandle& app);
// The model stored for the current evolve provider (the deprecated scalar is
// not consulted).
std::optional<std::string> evolve_model(const platform::AppHandle& app);
std::optional<std::string> summary_provider(const platform::AppHandle& app);
std::optional<std::string> summary_model(const platform::AppHandle& app);
std::optional<std::string> ollama_api_base_url(const platform::AppHandle& app);
std::optional<std::string> openai_compatible_api_base_url(const platform::AppHandle& app);
std::optional<std::string> host_attr(const platform::AppHandle& app);
bool developer_mode(const platform::AppHandle& app);
bool send_diagnostics(const platform::AppHandle& app);
bool auto_format_nix_files(const platform::AppHandle& app);
bool experimental_spinning_mascot(const platform::AppHandle& app);
bool experimental_streaming_evolve(const platform::AppHandle& app);

// Each fails only with "GlobalPreferences observable is not managed"; the
// event and file write happen only when the record changed.
// The host attribute trimmed; unset when nothing is left.
Result<void> set_host_attr(const platform::AppHandle& app, const std::string& host);
// Stored unchanged (an empty text stays an empty text).
Result<void> set_evolve_provider(const platform::AppHandle& app, const std::string& provider);
Result<void> set_summary_provider(const platform::AppHandle& app, const std::string& provider);
Result<void> set_ollama_api_base_url(const platform::AppHandle& app, const std::string& url);
// The model of the current provider; an empty text removes it; nothing
// happens while no provider is chosen.
Result<void> set_evolve_model(const platform::AppHandle& app, const std::string& model);
Result<void> set_summary_model(const platform::AppHandle& app, const std::string& model);

// The settings screen's view: preferences, the effective provider keys and
// the agent limits. Fails only when reading a key fails.
Result<shared_types::UiPrefs> assemble_ui_prefs(const platform::AppHandle& app);

// Spreads an update over preferences, onboarding facts, agent limits and
// provider keys, in that order; a failure stops there (earlier steps stay).
Result<void> apply_ui_prefs_update(const platform::AppHandle& app, const shared_types::UiPrefsUpdate& update);

}  // namespace ravlin::state::ui_prefs
