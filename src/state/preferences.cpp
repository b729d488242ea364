#include "state/preferences.hpp"

#include "env/env.hpp"
#include "storage/legacy_kv.hpp"

namespace ravlin::state::preferences {

namespace {

bool migrate_pair(const std::optional<std::string>& provider, std::optional<std::string>& scalar,
                  shared_types::ModelMap& models) {
  if (!provider || !scalar) return false;
  if (!scalar->empty() && !models.contains(*provider)) models.emplace(*provider, *scalar);
  scalar.reset();
  return true;
}

// The one-time copy of same-named keys from the key-value file of earlier
// releases. Answers whether it ran through to its save.
Result<bool> copy_legacy_values(const platform::AppHandle& app, GlobalPreferences& prefs) {
  auto store = storage::legacy_kv::get_store(app);
  if (!store) return false;  // tried again at the next start
  if ((*store)->get(kMigratedFlag) == wire::Value(true)) return false;
  wire::Value merged = wire::to_value(prefs);
  for (auto& [key, value] : merged.items()) {
    if (auto legacy = (*store)->get(key)) value = std::move(*legacy);
  }
  if (auto read = wire::from_value<GlobalPreferences>(merged)) prefs = std::move(*read);
  (*store)->set(kMigratedFlag, true);
  TRY_VOID((*store)->save());
  return true;
}

}  // namespace

bool migrate_model_scalars_to_maps(GlobalPreferences& prefs) {
  const bool evolve = migrate_pair(prefs.evolve_provider, prefs.evolve_model, prefs.evolve_models);
  const bool summary = migrate_pair(prefs.summary_provider, prefs.summary_model, prefs.summary_models);
  return evolve || summary;
}

// 1. The file in the data folder; 2. read it (nothing, or an unusable file
// moved aside, gives the defaults); 3. the one-time legacy copy; 4. consent
// to diagnostics unless the user answered; 5. model scalars into maps; 6.
// write the file when 3 to 5 changed anything, keeping the onboarding keys
// of earlier releases for the onboarding loader that runs next; 7. the
// observable, announcing nothing for the loaded value.
Result<PreferencesObservable> load_global_observable(const platform::AppHandle& app) {
  auto backend = std::make_shared<observable::persistence::JsonFile>(TRY(env::app_data_file(app, kFileName)));
  const std::optional<wire::Value> stored = TRY(observable::persistence::load_usable(*backend));
  GlobalPreferences prefs;
  bool usable = false;
  if (stored) {
    if (auto read = observable::persistence::read_or_set_aside<GlobalPreferences>(*backend, *stored)) {
      prefs = std::move(*read);
      usable = true;
    }
  }

  const bool copied = TRY(copy_legacy_values(app, prefs));
  bool consent = false;
  if (!prefs.send_diagnostics && !prefs.diagnostics_notice_acknowledged) {
    prefs.send_diagnostics = true;
    consent = true;
  }
  const bool migrated = migrate_model_scalars_to_maps(prefs);

  if (copied || consent || migrated) {
    wire::Value out = wire::to_value(prefs);
    if (usable && stored->is_object()) {
      for (std::string_view key : kLegacyOnboardingKeys) {
        if (auto it = stored->find(key); it != stored->end()) out[std::string(key)] = *it;
      }
    }
    TRY_VOID(backend->flush(out));
  }

  return PreferencesObservable(std::move(prefs)).emit_to(app, std::string(kChangedEvent)).persist_to(backend);
}

namespace changes {

Change repo_root(std::string root) {
  return [root = std::move(root)](GlobalPreferences& p) { p.repo_root = root; };
}

Change config_dir(std::string dir, std::string root) {
  return [dir = std::move(dir), root = std::move(root)](GlobalPreferences& p) {
    p.config_dir = dir;
    p.repo_root = root;
  };
}

Change pending_import_dir(std::optional<std::string> dir) {
  return [dir = std::move(dir)](GlobalPreferences& p) { p.pending_import_dir = dir; };
}

Change pinned_version(std::optional<std::string> version) {
  return [version = std::move(version)](GlobalPreferences& p) { p.pinned_version = version; };
}

Change reset() {
  return [](GlobalPreferences& p) { p = GlobalPreferences{}; };
}

}  // namespace changes

Result<void> write(const platform::AppHandle& app, const Change& change) {
  auto obs = observable::managed<GlobalPreferences>(app);
  if (!obs) return fail("GlobalPreferences observable is not managed");
  obs->update_if_changed(change);
  return {};
}

std::optional<GlobalPreferences> try_read(const platform::AppHandle& app) {
  auto obs = observable::managed<GlobalPreferences>(app);
  if (!obs) return std::nullopt;
  return obs->get();
}

}  // namespace ravlin::state::preferences
