/*
 * Keeps the limits of an agent run in one managed observable and offers two ways to change them.
 * load_observable builds the observable from the settings file; the other functions look it up
 * through the application handle, so it has to be put under management before they can reach it.
 * write merges single limits into the record, whereas the settings panel replaces the record as a
 * whole. The registration at the end makes the panel functions known to the configurable registry.
 */
#include "state/agent_limits.hpp"

#include "configurable/json_schema.hpp"
#include "configurable/registry.hpp"
#include "observable/persistence.hpp"
#include "state/config_dir.hpp"

namespace ravlin::state::agent_limits {

const wire::RecordInfo<UserPreferences>& wire_info(wire::Tag<UserPreferences>) {
  using wire::field;
  // or_default lets a settings file that lacks a key still be read, so a limit added later does
  // not make older files unusable.
  static const auto info = wire::record<UserPreferences>(
      "UserPreferences", "Limits of an agent run, kept in the configuration repository.",
      {
          field<&UserPreferences::max_iterations>("maxIterations").or_default(),
          field<&UserPreferences::max_token_budget>("maxTokenBudget").or_default(),
          field<&UserPreferences::max_build_attempts>("maxBuildAttempts").or_default(),
          field<&UserPreferences::max_output_tokens>("maxOutputTokens").or_default(),
      });
  return info;
}

Result<UserPreferencesObservable> load_observable(const platform::AppHandle& app) {
  auto backend = std::make_shared<config_dir::ConfiguredRepoScopedJson>(app);
  UserPreferences prefs = TRY(observable::persistence::load_or_default<UserPreferences>(*backend));
  // The observable keeps the same backend that did the loading. That backend looks up its path
  // anew for each flush, so a later write goes to the directory configured at that time, which
  // need not be the one read here.
  return UserPreferencesObservable(prefs).emit_to(app, std::string(kChangedEvent)).persist_to(backend);
}

std::optional<UserPreferences> try_read(const platform::AppHandle& app) {
  auto obs = observable::managed<UserPreferences>(app);
  if (!obs) return std::nullopt;
  return obs->get();
}

Result<void> write(const platform::AppHandle& app, const Update& update) {
  auto obs = observable::managed<UserPreferences>(app);
  if (!obs) return fail("UserPreferences observable is not managed");
  // The record is compared after the change: Update::iterations(25) on a record that already holds
  // 25 leaves it equal, so nothing is sent or written.
  obs->update_if_changed([&](UserPreferences& p) {
    if (update.max_iterations) p.max_iterations = *update.max_iterations;
    if (update.max_token_budget) p.max_token_budget = *update.max_token_budget;
    if (update.max_build_attempts) p.max_build_attempts = *update.max_build_attempts;
    if (update.max_output_tokens) p.max_output_tokens = *update.max_output_tokens;
  });
  return {};
}

// The developer settings panel's entry ------------------------------------

namespace {

// The keys must match those in wire_info, and the defaults 25, 750000, 5 and 32768 repeat the
// initialisers of UserPreferences. Nothing ties the places together, so change them in step.
configurable::ConfigurableSchema panel_schema() {
  using configurable::ConfigFieldSchema;
  using configurable::FieldType;
  return configurable::ConfigurableSchema{
      "UserPreferences",
      "User Preferences",
      "How long the agent will try before giving up.",
      {
          ConfigFieldSchema{"maxIterations", "Max iterations (legacy)",
                            "Legacy iteration cap. Used only when the provider doesn't report token usage; the "
                            "token budget is the primary stopping rule.",
                            FieldType::number(1, 200), 25},
          ConfigFieldSchema{"maxTokenBudget", "Token budget",
                            "Provider-reported tokens before stopping. Lower = faster/cheaper, may not finish "
                            "complex changes.",
                            FieldType::number(1000, 1000000), 750000},
          ConfigFieldSchema{"maxBuildAttempts", "Max build attempts", "Failed builds before giving up on a run.",
                            FieldType::number(1, 20), 5},
          ConfigFieldSchema{"maxOutputTokens", "Max output tokens",
                            "Completion tokens requested from the evolution model. Lower if a local model rejects "
                            "requests for exceeding its context window.",
                            FieldType::number(1024, 262144), 32768},
      }};
}

nlohmann::json panel_json_schema() { return configurable::json_schema_document(panel_schema()); }

Result<nlohmann::json> panel_load(const platform::AppHandle& app) {
  // Without a managed observable the panel still shows the built-in defaults, although panel_set
  // fails in that state.
  return wire::to_value(try_read(app).value_or(UserPreferences{}));
}

Result<void> panel_set(const platform::AppHandle& app, const nlohmann::json& payload) {
  auto obs = observable::managed<UserPreferences>(app);
  if (!obs) return fail("Configurable UserPreferences: repo observable is not managed");
  // The new record is made from the payload alone, not merged with the present one, so the panel
  // has to send all the limits: a key left out does not keep its current value.
  auto record = wire::from_value<UserPreferences>(payload);
  if (!record)
    return fail(
        rephrased(record.error(), "Configurable UserPreferences: invalid payload: {}", record.error().message()));
  // Taken only after the payload has been decoded, so a payload that does not read leaves the
  // record untouched.
  auto guard = obs->write_sync();
  *guard = *record;
  return {};
}

const configurable::ConfigurableMeta kUserPreferencesMeta{
    "UserPreferences", "settings.schema.json", &panel_schema, &panel_json_schema, &panel_load, &panel_set};
RAVLIN_REGISTER_CONFIGURABLE(kUserPreferencesMeta);

}  // namespace

}  // namespace ravlin::state::agent_limits
