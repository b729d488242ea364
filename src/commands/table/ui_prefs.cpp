/*
 * Binds the commands for preferences, cached model lists, prompt history and the OpenAI key check
 * to the ui_prefs functions. Each handler decodes what it needs, stops at the first argument that
 * fails and otherwise replies with the function's result.
 */
#include "commands/ui_prefs.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_ui_prefs(CommandTable& table) {
  table.add({"get_global_preferences", Mode::Async, "preferences.get"},
            [](const Call& call) { return reply(ui_prefs::get_global_preferences(call.app)); });
  table.add({"ui_get_prefs", Mode::Async, ""},
            [](const Call& call) { return reply(ui_prefs::ui_get_prefs(call.app)); });
  // The argument is an update record, a different type from a full set of preferences, and is
  // handed on as one value.
  table.add({"ui_set_prefs", Mode::Async, ""}, [](const Call& call) -> Reply {
    auto update = TRY(call.args.required<shared_types::UiPrefsUpdate>("prefs"));
    return reply(ui_prefs::ui_set_prefs(call.app, update));
  });
  table.add({"get_cached_models", Mode::Async, "models.getCached"}, [](const Call& call) -> Reply {
    auto provider = TRY(call.args.required<std::string>("provider"));
    return reply(ui_prefs::get_cached_models(call.app, provider));
  });
  // The provider string is the key that the get, set and clear commands share, so a caller must
  // spell it the same in all three. It is not checked against a list here.
  table.add({"set_cached_models", Mode::Async, "models.setCached"}, [](const Call& call) -> Reply {
    auto provider = TRY(call.args.required<std::string>("provider"));
    auto models = TRY(call.args.required<std::vector<std::string>>("models"));
    return reply(ui_prefs::set_cached_models(call.app, provider, models));
  });
  table.add({"clear_cached_models", Mode::Async, "models.clearCached"}, [](const Call& call) -> Reply {
    auto provider = TRY(call.args.required<std::string>("provider"));
    return reply(ui_prefs::clear_cached_models(call.app, provider));
  });
  table.add({"get_prompt_history", Mode::Async, "promptHistory.get"},
            [](const Call& call) { return reply(ui_prefs::get_prompt_history(call.app)); });
  table.add({"add_to_prompt_history", Mode::Async, "promptHistory.add"}, [](const Call& call) -> Reply {
    auto prompt = TRY(call.args.required<std::string>("prompt"));
    return reply(ui_prefs::add_to_prompt_history(call.app, prompt));
  });
  table.add({"verify_openai_api_key", Mode::Async, ""}, [](const Call& call) -> Reply {
    auto key = TRY(call.args.required<std::string>("apiKey"));
    const auto api = call.app.try_state<ui_prefs::OpenAiApi>();
    return reply(ui_prefs::verify_openai_api_key(key, api ? *api : ui_prefs::OpenAiApi{}, call.stop));
  });
}

}  // namespace ravlin::commands::table
