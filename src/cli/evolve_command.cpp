/*
 * Runs one evolution from the command line: stores the given options, calls the lifecycle, prints
 * how it ended and, when asked, writes a JSON result file. The steps run in order and the first
 * failing one ends the command, while options stored before it stay stored. Keys come before
 * models, and each provider before its model, because pin_provider_for_cli_model depends on both.
 * The settings reported in the file are collected by effective_settings before the run starts. A
 * failed evolution is still printed and written to the file before it becomes the command's error.
 */
#include "cli/evolve_command.hpp"

#include <fmt/format.h>

#include "env/config.hpp"
#include "env/env.hpp"
#include "evolve/agent/lifecycle.hpp"
#include "os/files.hpp"
#include "shared_types/evolve.hpp"
#include "shared_types/evolve_result.hpp"
#include "state/agent_limits.hpp"
#include "state/config_dir.hpp"
#include "state/ui_prefs.hpp"
#include "storage/secrets.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::cli {

namespace {

using evolve::agent::lifecycle::Outcome;
using shared_types::EvolutionFailureResult;
using shared_types::EvolutionResult;
using shared_types::EvolutionState;

// Gives `message: cause` as the step's error text; the chain keeps the cause.
Error stepped(const Error& cause, std::string_view message) {
  return rephrased(cause, "{}: {}", message, cause.message());
}

// Passes a success through unchanged. A failure "disk full" with the message "Failed to set host"
// becomes "Failed to set host: disk full".
template <typename T>
Result<T> step(Result<T> result, std::string_view message) {
  if (!result) return fail(stepped(std::move(result).error(), message));
  return result;
}

wire::Value optional_text(const std::optional<std::string>& text) { return text ? wire::Value(*text) : wire::Value(); }

// The settings as the result file reports them. The limits' initial values hold when neither an
// option nor a stored limit replaces them.
struct Effective {
  std::optional<std::string> evolve_provider, evolve_model, summary_provider, summary_model;
  std::uint64_t max_iterations = 25;
  std::uint64_t max_output_tokens = 32768;
  std::uint32_t max_token_budget = 750000;
};

// An option wins over the stored value, and for the limits the stored value wins over the default.
// With 40 iterations stored, `-m 10` gives 10 and no option gives 40; if the limits cannot be
// read, that is no error and the result is 25.
Effective effective_settings(const platform::AppHandle& app, const Evolve& args) {
  Effective e;
  e.evolve_provider = args.evolve_provider ? args.evolve_provider : state::ui_prefs::evolve_provider(app);
  e.evolve_model = args.evolve_model ? args.evolve_model : state::ui_prefs::evolve_model(app);
  e.summary_provider = args.summary_provider ? args.summary_provider : state::ui_prefs::summary_provider(app);
  e.summary_model = args.summary_model ? args.summary_model : state::ui_prefs::summary_model(app);
  const auto stored = state::agent_limits::try_read(app);
  if (stored) {
    e.max_iterations = stored->max_iterations;
    e.max_output_tokens = stored->max_output_tokens;
    e.max_token_budget = stored->max_token_budget;
  }
  if (args.max_iterations) e.max_iterations = *args.max_iterations;
  if (args.max_output_tokens) e.max_output_tokens = *args.max_output_tokens;
  if (args.max_token_budget) e.max_token_budget = *args.max_token_budget;
  return e;
}

// The result file: one object, keys in byte order at every depth.
std::string result_file(const Evolve& args, const Effective& e, const Outcome& outcome) {
  // A null report is taken to mean that the outcome holds an EvolutionResult; std::get would throw
  // if it held anything else.
  const auto* failure = evolve::agent::lifecycle::failure_report(outcome);
  wire::Value result = failure != nullptr ? wire::to_value(*failure)
                                          : wire::to_value(std::get<EvolutionResult>(outcome));
  // A fallback for results without a usable telemetry state; a string found at telemetry.state
  // replaces it. The lookup has to come before `result` is moved into the file object.
  std::string state = failure != nullptr ? "failed" : "generated";
  if (result.is_object()) {
    auto telemetry = result.find("telemetry");
    if (telemetry != result.end() && telemetry->is_object()) {
      auto s = telemetry->find("state");
      if (s != telemetry->end() && s->is_string()) state = s->get<std::string>();
    }
  }
  // The API keys in `args` are not among the members, so this object must not be filled by copying
  // all the options.
  wire::Value file = wire::Value::object();
  file["evolveModel"] = optional_text(e.evolve_model);
  file["evolveProvider"] = optional_text(e.evolve_provider);
  file["maxIterations"] = e.max_iterations;
  file["maxOutputTokens"] = e.max_output_tokens;
  file["maxTokenBudget"] = e.max_token_budget;
  file["ok"] = failure == nullptr;
  file["prompt"] = args.prompt;
  file["result"] = std::move(result);
  file["state"] = state;
  file["summaryModel"] = optional_text(e.summary_model);
  file["summaryProvider"] = optional_text(e.summary_provider);
  return wire::dump(file, wire::Style::Pretty);
}

}  // namespace

Result<void> pin_provider_for_cli_model(const platform::AppHandle& app, const std::optional<std::string>& stored,
                                        const std::optional<std::string>& env_default,
                                        const std::function<Result<void>(const std::string&)>& set_provider) {
  // A stored provider ends the work before any credential is read, and so does nothing to the
  // preferences.
  if (stored) return {};
  std::string provider;
  // The environment's default is taken as it stands, without looking at which keys exist, so a
  // credential that cannot be read does not matter in this branch.
  if (env_default) {
    provider = *env_default;
  } else {
    auto openai = storage::secrets::get_effective_openai_api_key(app);
    if (!openai) return fail(stepped(std::move(openai).error(), "Failed to read OpenAI credential"));
    auto openrouter = storage::secrets::get_effective_openrouter_api_key(app);
    if (!openrouter) return fail(stepped(std::move(openrouter).error(), "Failed to read OpenRouter credential"));
    // Only whether each key exists is passed on, not the key itself. The first argument is empty
    // because no provider is configured at this point.
    provider = provider_choice::resolve_unconfigured_openai_compatible_provider(std::nullopt, openai->has_value(),
                                                                                openrouter->has_value());
  }
  if (auto set = set_provider(provider); !set) return fail(stepped(std::move(set).error(), "Failed to set provider"));
  return {};
}

Result<void> handle_evolve_command(const platform::AppHandle& app, const Evolve& args, const Print& print,
                                   const provider_choice::Endpoints& endpoints) {
  if (args.config) {
    // Checked before anything is stored, so a wrong path leaves every setting as it was. A path
    // that cannot be examined and one that is not a directory give the same error.
    if (const auto st = os::stat(args.config->c_str()); !st || !S_ISDIR(st->st_mode)) {
      return fail("Config path must be an existing directory: {}", args.config->string());
    }
    TRY_VOID(step(state::config_dir::set_config_dir(app, utils::to_valid_utf8(args.config->native())),
                  "Failed to set config dir"));
  }
  // Both keys are stored ahead of the model options, because pinning a provider may read the
  // credentials to choose one.
  if (args.openai_key) {
    TRY_VOID(step(storage::secrets::set_secret_pref(app, storage::secrets::kOpenaiApiKey, *args.openai_key),
                  "Failed to set OpenAI key"));
  }
  if (args.openrouter_key) {
    TRY_VOID(step(storage::secrets::set_secret_pref(app, storage::secrets::kOpenrouterApiKey, *args.openrouter_key),
                  "Failed to set OpenRouter key"));
  }
  if (args.ollama_url) {
    TRY_VOID(step(state::ui_prefs::set_ollama_api_base_url(app, *args.ollama_url), "Failed to set Ollama URL"));
  }
  const env::config::RavlinEnvSettings settings = env::config::RavlinEnvSettings::resolve();
  if (args.evolve_provider) {
    TRY_VOID(step(state::ui_prefs::set_evolve_provider(app, *args.evolve_provider), "Failed to set evolve provider"));
  }
  if (args.evolve_model) {
    // The provider is read here, after the option above has been stored, so that one given
    // together with the model counts as stored. The errors already carry their step's message, so
    // step() is not applied again.
    TRY_VOID(pin_provider_for_cli_model(
        app, state::ui_prefs::evolve_provider(app), env::non_empty(settings.default_evolve_provider),
        [&](const std::string& p) { return state::ui_prefs::set_evolve_provider(app, p); }));
    TRY_VOID(step(state::ui_prefs::set_evolve_model(app, *args.evolve_model), "Failed to set evolve model"));
  }
  if (args.summary_provider) {
    TRY_VOID(
        step(state::ui_prefs::set_summary_provider(app, *args.summary_provider), "Failed to set summary provider"));
  }
  if (args.summary_model) {
    TRY_VOID(pin_provider_for_cli_model(
        app, state::ui_prefs::summary_provider(app), env::non_empty(settings.default_summary_provider),
        [&](const std::string& p) { return state::ui_prefs::set_summary_provider(app, p); }));
    TRY_VOID(step(state::ui_prefs::set_summary_model(app, *args.summary_model), "Failed to set summary model"));
  }
  // Taken after providers and models are stored, so that a provider pinned above is included. The
  // limits are written only below, but those given as options already take precedence in this
  // value. Collecting it before the run keeps changes made during the run out of the report.
  const Effective effective = effective_settings(app, args);
  if (args.max_iterations) {
    TRY_VOID(step(state::agent_limits::write(app, state::agent_limits::Update::iterations(*args.max_iterations)),
                  "Failed to set max iterations"));
  }
  if (args.max_output_tokens) {
    TRY_VOID(step(state::agent_limits::write(app, state::agent_limits::Update::output_tokens(*args.max_output_tokens)),
                  "Failed to set max output tokens"));
  }
  if (args.max_token_budget) {
    TRY_VOID(step(state::agent_limits::write(app, state::agent_limits::Update::token_budget(*args.max_token_budget)),
                  "Failed to set max token budget"));
  }
  if (args.host) TRY_VOID(step(state::ui_prefs::set_host_attr(app, *args.host), "Failed to set host"));

  print(fmt::format("Starting evolution with prompt: {}\n", args.prompt));
  const Outcome outcome = evolve::agent::lifecycle::backup_evolve_and_record_changeset(
      app, args.prompt, {"ask_user"}, endpoints, [&](std::string_view line) { print(fmt::format("{}\n", line)); });
  // A failure is only printed here. Returning at once would skip the output file, which is also
  // written for failed runs.
  const auto* failure = evolve::agent::lifecycle::failure_report(outcome);
  if (failure != nullptr) {
    print(fmt::format("Evolution failed: {}\n", failure->error));
  } else {
    // A conversational answer and a reached limit are states of a successful outcome: the command
    // returns success for both, and the file has "ok" set to true.
    const EvolutionState state = std::get<EvolutionResult>(outcome).telemetry.state;
    if (state == EvolutionState::Conversational) {
      print("(conversational response — no changes made)\n");
    } else if (state == EvolutionState::LimitReached) {
      print(
          "Evolution stopped after reaching a safety limit (iterations, build attempts, token budget, or stale "
          "progress). Review any partial changes and re-run with adjusted limits to continue.\n");
    } else {
      print("Evolution completed successfully\n");
    }
  }
  if (args.out) {
    const std::string text = result_file(args, effective, outcome);
    // A write error is returned at once and takes precedence over a failed evolution, which by
    // then has been printed but is not returned.
    if (auto written = utils::write_file_atomic(*args.out, text); !written) {
      // The message names the path once: the system's words follow it.
      return fail(rephrased(written.error(), "Failed to write output file {}: {}", args.out->string(),
                            utils::system_error_text(written.error(), *args.out)));
    }
    print(fmt::format("Wrote output to {}\n", args.out->string()));
  }
  // Uses the failure's own error rather than the printed report's text, so that the chain keeps
  // the cause.
  if (const auto* failed = std::get_if<evolve::agent::lifecycle::Failure>(&outcome))
    return fail(rephrased(failed->error, "Evolution failed: {}", failed->error.message()));
  return {};
}

}  // namespace ravlin::cli
