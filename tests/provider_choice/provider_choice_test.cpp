// Which provider and model the agent and the summaries get from the
// preferences, the environment and the stored credentials, the sentences
// that end the choice when a piece is missing, and the requests that reach
// scripted servers on 127.0.0.1 in place of OpenAI, OpenRouter and Ollama.
// Every rule is checked for both uses unless a case says otherwise.
#include "provider_choice/provider_choice.hpp"

#include <gtest/gtest.h>

#include "ai/defaults.hpp"
#include "ai/providers/cli.hpp"
#include "ai/providers/ollama.hpp"
#include "ai/providers/openai.hpp"
#include "env/config.hpp"
#include "logging/capture.hpp"
#include "state/managed_state.hpp"
#include "state/state_fixture.hpp"
#include "state/ui_prefs.hpp"
#include "storage/secrets.hpp"
#include "testing/scripted_server.hpp"
#include "wire/json.hpp"

namespace ravlin::provider_choice {
namespace {

using namespace ai;
using namespace ai::providers;

namespace secrets = storage::secrets;
using testing::ScriptedServer;

// The smallest chat completion the client accepts. The tests look at what was sent and whether the
// call succeeded, so the answer's text is not checked. The OpenAI, OpenRouter, OpenAI-compatible
// and hosted servers share it because all four speak the same format.
constexpr std::string_view kOpenAIReply = R"({"id":"r","model":"m","choices":[{"message":{"content":"ok"}}]})";
// Ollama's own chat format, in which "done" marks the reply as finished.
constexpr std::string_view kOllamaReply =
    R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"ok"},"done":true})";
constexpr Role kRoles[] = {Role::Agent, Role::Summary};

std::string role_name(Role role) { return role == Role::Agent ? "agent" : "summary"; }
std::string provider_variable(Role role) { return role == Role::Agent ? "EVOLVE_PROVIDER" : "SUMMARY_AI_PROVIDER"; }
std::string model_variable(Role role) { return role == Role::Agent ? "EVOLVE_MODEL" : "SUMMARY_MODEL"; }

// Reads the expected model from the defaults instead of spelling it out, so a changed default
// model needs no change in the tables below. The agent and the summaries have separate defaults
// within the same provider.
const std::string& default_model(Role role, ProviderKey key) {
  const auto& models = defaults::models_for(defaults::get().providers, key);
  return role == Role::Agent ? models.evolve_model : models.summary_model;
}

// A fresh application with scripted servers in place of OpenAI, OpenRouter
// and the local Ollama.
struct World {
  // The servers are members and therefore already exist when this body asks for their addresses.
  // The variables are unset first because a key or base set on the developer's machine would
  // change the choice in most cases.
  World() {
    fx.env.unset_all({"OPENAI_API_KEY", "OPENROUTER_API_KEY", "EVOLVE_PROVIDER", "EVOLVE_MODEL", "SUMMARY_AI_PROVIDER",
                      "SUMMARY_MODEL", "OLLAMA_API_BASE", "VLLM_API_BASE", "VLLM_API_KEY", "VITE_SERVER_URL",
                      "RAVLIN_RECORD_COMPLETIONS"});
    // Comes before any use of store or secret, which both work on this application.
    EXPECT_TRUE(state::register_managed_state(fx.app));
    // Each base stops where the client goes on: "/v1" plus "/chat/completions" gives the path the
    // OpenAI server is scripted for. Ollama's base has no path, since its client adds "/api/chat"
    // itself.
    endpoints.openai_api_base = openai.url("/v1");
    endpoints.openrouter_api_base = openrouter.url("/api/v1");
    endpoints.local_ollama_base = local_ollama.url("");
    // Keeps whatever the providers log inside the fixture's temporary folder instead of the user's
    // own.
    endpoints.log_context.folders = platform::UserFolders::under(fx.tmp.path());
  }

  // Leaving out the model keeps the one stored earlier rather than clearing it. A test that stores
  // several providers in one World must therefore store those without a model first.
  void store(Role role, const std::string& provider, const std::optional<std::string>& model = {}) {
    EXPECT_TRUE(role == Role::Agent ? state::ui_prefs::set_evolve_provider(fx.app, provider)
                                    : state::ui_prefs::set_summary_provider(fx.app, provider));
    if (model) {
      EXPECT_TRUE(role == Role::Agent ? state::ui_prefs::set_evolve_model(fx.app, *model)
                                      : state::ui_prefs::set_summary_model(fx.app, *model));
    }
  }
  void secret(std::string_view key, std::string_view value) {
    EXPECT_TRUE(secrets::set_secret_pref(fx.app, key, value));
  }

  // Resolves the settings again on each call, so a variable changed between two calls in a test
  // takes effect on the second.
  Result<ProviderChoice> choose(Role role, const platform::AppHandle* app) {
    return choose_provider(role, app, env::config::RavlinEnvSettings::resolve());
  }
  // The provider as its use gets it: the agent's with a run's output limit,
  // the summaries' through create_provider.
  Result<std::shared_ptr<ChatProvider>> build(Role role, const platform::AppHandle* app,
                                              std::uint32_t max_out = 32768) {
    // The summaries' way makes its own choice and takes no output limit, so max_out has no effect
    // here. The cast gives both uses the same return type.
    if (role == Role::Summary) {
      auto made = create_provider(app, endpoints);
      if (!made) return fail(std::move(made.error()));
      return std::dynamic_pointer_cast<ChatProvider>(*made);
    }
    // Both steps get the same settings, so the provider is built from the environment it was
    // chosen from. An error in the choice ends the function here and reaches the test unchanged.
    const auto settings = env::config::RavlinEnvSettings::resolve();
    const ProviderChoice choice = TRY(choose_provider(role, app, settings));
    return build_provider(role, app, choice, settings, max_out, endpoints);
  }
  Result<std::shared_ptr<ChatProvider>> build(Role role) { return build(role, &fx.app); }

  // Builds the provider and makes one call with it in the way of its use.
  Result<void> call(Role role, const platform::AppHandle* app) {
    // Builds a new provider for each call, so preferences, secrets and variables changed since the
    // last call count. A failed build is returned as the call's error, which is how tests read the
    // sentences about missing pieces.
    auto provider = TRY(build(role, app));
    // The two uses enter the provider through different overloads: the summaries with a single
    // request, the agent with a list of messages. A case run for both roles thus covers both ways.
    if (role == Role::Summary) {
      TRY(provider->completion(CompletionRequest{"s", "u", 100, std::nullopt, 0.2f, "id"}, {}));
      return {};
    }
    auto answer = provider->completion({messages::Message::user("x")}, {}, {});
    if (!answer) return fail(answer.error());
    return {};
  }
  Result<void> call(Role role) { return call(role, &fx.app); }

  // The one request a server saw: its model and its bearer key.
  static std::pair<std::string, std::string> seen(const ScriptedServer& server) {
    // Demands exactly one request, so a server can be checked this way only if it was called once.
    // That is why tests that call several times start a new server for each step. The expectation
    // does not end the function, hence the separate return for an empty list before back() is
    // used. A body that does not parse yields an empty model.
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    const auto body = wire::parse(requests.back().body);
    return {body ? (*body)["model"].get<std::string>() : "", requests.back().header("Authorization")};
  }

  // Declared first, so that the application and its temporary folder exist before the servers and
  // endpoints and are destroyed after them.
  testing::StateFixture fx;
  ScriptedServer openai{"/v1/chat/completions", {{200, std::string(kOpenAIReply)}}};
  ScriptedServer openrouter{"/api/v1/chat/completions", {{200, std::string(kOpenAIReply)}}};
  ScriptedServer local_ollama{"/api/chat", {{200, std::string(kOllamaReply)}}};
  Endpoints endpoints;
};

// The role's default model of the branch, in place of a model in the table.
constexpr std::string_view kDefault = "<default>";

// Which of OpenAI and OpenRouter gets the call, with which model and key.
TEST(ProviderSelection, KeyAndModelTable) {
  // An empty optional leaves that piece unset. The chosen key and the server are separate columns
  // because they can differ: "mystery" stays the key although OpenRouter gets the call.
  struct Case {
    const char* name;
    std::optional<std::string> provider, model;
    std::optional<std::string> openai_key, openrouter_key, openai_env_key;
    std::string key;  // as chosen
    bool to_openrouter;
    std::string model_sent;  // kDefault: the role's default of the branch
    std::string authorization;
    bool legacy_line = false;
  };
  // The rows follow a few rules. A stored "openai" moves to OpenRouter if there is an OpenRouter
  // key and either the model is a slug with a slash or the OpenAI key is missing. After such a
  // move a slug is kept, while a plain name such as "gpt-4.1" gives way to the default. When
  // "openai" stays, "openai/gpt-4o" is sent as "gpt-4o". An unknown key keeps even a plain model,
  // trimmed.
  const Case cases[] = {
      {"nothing stored, an OpenAI key",
       {},
       {},
       "sk-openai-stored",
       {},
       {},
       "openai",
       false,
       std::string(kDefault),
       "Bearer sk-openai-stored"},
      {"nothing stored, both keys",
       {},
       {},
       "sk-openai-stored",
       "sk-or-stored",
       {},
       "openrouter",
       true,
       std::string(kDefault),
       "Bearer sk-or-stored"},
      {"the environment's key before the stored one",
       "openai",
       "openai/gpt-4o",
       "sk-openai-stored",
       {},
       "sk-openai-env",
       "openai",
       false,
       "gpt-4o",
       "Bearer sk-openai-env"},
      {"legacy openai with a slug moves to OpenRouter",
       "openai",
       "openai/gpt-4o",
       "sk-openai",
       "sk-or",
       {},
       "openrouter",
       true,
       "openai/gpt-4o",
       "Bearer sk-or",
       true},
      {"legacy openai with another vendor's slug",
       "openai",
       "anthropic/claude-x",
       "sk-openai",
       "sk-or",
       {},
       "openrouter",
       true,
       "anthropic/claude-x",
       "Bearer sk-or",
       true},
      {"openai with a plain model stays",
       "openai",
       "gpt-4.1",
       "sk-openai",
       "sk-or",
       {},
       "openai",
       false,
       "gpt-4.1",
       "Bearer sk-openai"},
      {"legacy openai without an OpenAI key takes the default slug",
       "openai",
       "gpt-4o",
       {},
       "sk-or",
       {},
       "openrouter",
       true,
       std::string(kDefault),
       "Bearer sk-or",
       true},
      {"openai without its key, another plain model",
       "openai",
       "gpt-4.1",
       {},
       "sk-or",
       {},
       "openrouter",
       true,
       std::string(kDefault),
       "Bearer sk-or",
       true},
      {"openai loses its prefix",
       "openai",
       "openai/gpt-4o",
       "sk-openai",
       {},
       {},
       "openai",
       false,
       "gpt-4o",
       "Bearer sk-openai"},
      {"an unknown key is OpenRouter with the plain model",
       "Claude",
       "  my-model  ",
       {},
       "sk-or",
       {},
       "Claude",
       true,
       "my-model",
       "Bearer sk-or"},
      {"another unknown key keeps a slug", "mystery", "x/y", {}, "sk-or", {}, "mystery", true, "x/y", "Bearer sk-or"},
      {"a blank stored model is none",
       "openrouter",
       "   ",
       {},
       "sk-or",
       {},
       "openrouter",
       true,
       std::string(kDefault),
       "Bearer sk-or"},
  };
  for (const Case& c : cases) {
    for (const Role role : kRoles) {
      SCOPED_TRACE(std::string(c.name) + " (" + role_name(role) + ")");
      // A new World for each role and row, so that no preference, key or recorded request carries
      // over to the next.
      World w;
      // The model is stored only together with a provider. A row with a model but no provider
      // would run as if it had neither.
      if (c.provider) w.store(role, *c.provider, c.model);
      if (c.openai_key) w.secret(secrets::kOpenaiApiKey, *c.openai_key);
      if (c.openrouter_key) w.secret(secrets::kOpenrouterApiKey, *c.openrouter_key);
      if (c.openai_env_key) w.fx.env.set("OPENAI_API_KEY", *c.openai_env_key);
      // Starts before both the choice and the call, so a line logged by either one is seen.
      logging::LogCapture capture;
      auto choice = w.choose(role, &w.fx.app);
      ASSERT_TRUE(choice) << choice.error().message();
      EXPECT_EQ(choice->key, c.key);
      EXPECT_EQ(choice->legacy, c.legacy_line);
      auto called = w.call(role);
      ASSERT_TRUE(called) << called.error().message();
      // The default belongs to the branch that gets the call, not to the stored provider. For
      // "openai" moved to OpenRouter it is OpenRouter's default, in the variant for the role.
      const std::string model = c.model_sent == kDefault ? default_model(role, c.to_openrouter ? ProviderKey::OpenRouter
                                                                                               : ProviderKey::OpenAI)
                                                         : c.model_sent;
      EXPECT_EQ(World::seen(c.to_openrouter ? w.openrouter : w.openai), std::make_pair(model, c.authorization));
      // The other server must stay untouched. Otherwise a request sent to both would pass the
      // check above.
      EXPECT_TRUE((c.to_openrouter ? w.openai : w.openrouter).requests().empty());
      // Comparing with the flag also checks that the line is absent in rows without a legacy move.
      EXPECT_EQ(capture.contains("Using OpenRouter for legacy OpenAI " +
                                 std::string(role == Role::Agent ? "evolve" : "summary") + " provider compatibility"),
                c.legacy_line);
      // Of the rows, only the first expects this line, and only for the agent. With both keys the
      // call goes to OpenRouter, and in the later rows a provider is stored.
      EXPECT_EQ(capture.contains("Using OpenAI evolve provider because only an OpenAI credential is configured"),
                role == Role::Agent && !c.provider && !c.to_openrouter);
    }
  }
}

// The steps go from the weakest source to the strongest and leave the earlier ones in place, so
// each step also shows that the new source wins over the one before.
TEST(ProviderSelection, OllamaTakesTheStoredBaseTheEnvironmentOrTheLocalServer) {
  for (const Role role : kRoles) {
    SCOPED_TRACE(role_name(role));
    World w;
    w.store(role, "ollama", "llama3.1");
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(w.local_ollama).first, "llama3.1");

    ScriptedServer from_env("/api/chat", {{200, std::string(kOllamaReply)}});
    // The blanks and the final slash must both be dropped, or the client would not arrive at the
    // path "/api/chat".
    w.fx.env.set("OLLAMA_API_BASE", " " + from_env.url("/") + " ");
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(from_env).first, "llama3.1");

    // OLLAMA_API_BASE still points to the server above, so a request arriving here shows that the
    // stored address comes first.
    ScriptedServer stored("/api/chat", {{200, std::string(kOllamaReply)}});
    ASSERT_TRUE(state::ui_prefs::set_ollama_api_base_url(w.fx.app, stored.url("")));
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(stored).first, "llama3.1");
  }
}

// Stored addresses are trimmed by both uses alike, and a cleared one counts
// as none: the environment's server is used, else the local one or the
// sentence asking for a base.
TEST(ProviderSelection, StoredBaseAddressesAreTrimmedAndABlankOneIsNone) {
  for (const Role role : kRoles) {
    SCOPED_TRACE(role_name(role));
    World w;
    w.store(role, "ollama", "llama3.1");
    ScriptedServer stored_ollama("/api/chat", {{200, std::string(kOllamaReply)}});
    ASSERT_TRUE(state::ui_prefs::set_ollama_api_base_url(w.fx.app, " " + stored_ollama.url("/") + "\n"));
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(stored_ollama).first, "llama3.1");

    // The variable is not set yet, so the only place left is the local server. The step below sets
    // it while the stored value is still blank, and then the environment's server is used.
    ASSERT_TRUE(state::ui_prefs::set_ollama_api_base_url(w.fx.app, "  "));
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(w.local_ollama).first, "llama3.1");

    ScriptedServer env_ollama("/api/chat", {{200, std::string(kOllamaReply)}});
    w.fx.env.set("OLLAMA_API_BASE", env_ollama.url(""));
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(env_ollama).first, "llama3.1");

    w.store(role, "openai_compatible", "m");
    shared_types::UiPrefsUpdate update;
    // An empty string is still a value in the update, so this stores a blank address and does not
    // merely leave the field out. With VLLM_API_BASE unset, no base remains and the build fails.
    update.openai_compatible_api_base_url = "";
    ASSERT_TRUE(state::ui_prefs::apply_ui_prefs_update(w.fx.app, update));
    auto no_base = w.call(role);
    ASSERT_FALSE(no_base);
    EXPECT_EQ(no_base.error().message(), "No OpenAI-compatible base URL configured. Please set it in Settings.");

    ScriptedServer vllm("/v1/chat/completions", {{200, std::string(kOpenAIReply)}});
    w.fx.env.set("VLLM_API_BASE", vllm.url("/v1"));
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(vllm).first, "m");

    ScriptedServer stored_vllm("/v1/chat/completions", {{200, std::string(kOpenAIReply)}});
    // The same update is applied again with a real address. VLLM_API_BASE stays set, so the stored
    // address must win, without its tab and blank.
    update.openai_compatible_api_base_url = "\t" + stored_vllm.url("/v1") + " ";
    ASSERT_TRUE(state::ui_prefs::apply_ui_prefs_update(w.fx.app, update));
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(stored_vllm).first, "m");
  }
}

TEST(ProviderSelection, TheEnvironmentFillsWhatIsNotStored) {
  for (const Role role : kRoles) {
    SCOPED_TRACE(role_name(role));
    World w;
    ScriptedServer ollama("/api/chat", {{200, std::string(kOllamaReply)}});
    // The blanks around both values must be gone in the choice. Key names are matched exactly, so
    // " ollama " left untrimmed would end in the OpenRouter branch.
    w.fx.env.set(provider_variable(role), " ollama ").set(model_variable(role), " llama3.1 ");
    w.fx.env.set("OLLAMA_API_BASE", ollama.url(""));
    auto choice = w.choose(role, &w.fx.app);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->key, "ollama");
    EXPECT_EQ(choice->provider, ProviderKey::Ollama);
    EXPECT_EQ(choice->model, "llama3.1");
    logging::LogCapture capture;
    // Uses a limit other than the helper's 32768, so that the number in the log line can only come
    // from this argument. The summaries must not log the line at all.
    auto provider = w.build(role, &w.fx.app, 4096);
    ASSERT_TRUE(provider) << provider.error().message();
    EXPECT_NE(dynamic_cast<ollama::OllamaProvider*>(provider->get()), nullptr);
    EXPECT_EQ(capture.contains("Using Ollama provider | Model: llama3.1 | URL: " + ollama.url("") +
                               " | Max output tokens: 4096"),
              role == Role::Agent);
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(ollama).first, "llama3.1");
  }
}

// An OpenAI-compatible server without a key gets "none"; it needs a model
// and a base.
TEST(ProviderSelection, OpenAICompatibleNeedsAModelAndABase) {
  for (const Role role : kRoles) {
    SCOPED_TRACE(role_name(role));
    World w;
    w.store(role, "openai_compatible");
    // The model comes from the environment so that the build gets as far as the base. With both
    // missing, the sentence about the model would come first.
    w.fx.env.set(model_variable(role), "gpt-oss-120b");
    ScriptedServer vllm("/v1/chat/completions", {{200, std::string(kOpenAIReply)}});
    auto no_base = w.call(role);
    ASSERT_FALSE(no_base);
    EXPECT_EQ(no_base.error().message(), "No OpenAI-compatible base URL configured. Please set it in Settings.");

    w.fx.env.set("VLLM_API_BASE", vllm.url("/v1"));
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(vllm), (std::pair<std::string, std::string>{"gpt-oss-120b", "Bearer none"}));

    // The base stays set, so the model is the only missing piece and its absence alone causes the
    // error. The sentence names the variable of the role in question.
    w.fx.env.unset(model_variable(role));
    auto no_model = w.call(role);
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error().message(),
              "No OpenAI-compatible model configured. Please select a model in Settings or set " +
                  model_variable(role) + ".");
  }
}

TEST(ProviderSelection, TheHostedServiceUsesTheDeviceKeyUnderTheWebServer) {
  for (const Role role : kRoles) {
    SCOPED_TRACE(role_name(role));
    World w;
    ScriptedServer web("/api/llm/v1/chat/completions", {{200, std::string(kOpenAIReply)}});
    // The trailing slashes must be dropped before "/api/llm/v1" is added, or the request would
    // miss the scripted path.
    w.fx.env.set("VITE_SERVER_URL", web.url("//"));
    w.store(role, "ravlin");
    auto signed_out = w.call(role);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().message(), "Sign in to ravlin hosted inference first.");
    // The key is stored with blanks and expected without them in the header. No model is stored,
    // so the request carries the role's default for this provider.
    w.secret(secrets::kRavlinDeviceApiKey, " device-key ");
    ASSERT_TRUE(w.call(role));
    EXPECT_EQ(World::seen(web),
              std::make_pair(default_model(role, ProviderKey::Ravlin), std::string("Bearer device-key")));
  }
}

TEST(ProviderSelection, CommandLineProgramsDefaultToTheirOwnModel) {
  for (const Role role : kRoles) {
    SCOPED_TRACE(role_name(role));
    World w;
    // Without a stored model the program's name serves as the model, and model_name puts the
    // provider in front: "claude" gives "claude:claude". The providers are only built here; no
    // completion is asked for.
    for (const std::string key : {"claude", "codex", "opencode"}) {
      w.store(role, key);
      auto provider = w.build(role);
      ASSERT_TRUE(provider) << key;
      EXPECT_EQ((*provider)->model(), key);
      EXPECT_EQ((*provider)->model_name(), key + ":" + key);
      auto* program = dynamic_cast<ai::providers::cli::CliProvider*>(provider->get());
      ASSERT_NE(program, nullptr);
      EXPECT_EQ(ai::cli::program_name(program->tool()), key);
    }
    // Has to follow the loop. A stored model stays when only the provider is changed, so "o4-mini"
    // would otherwise turn up as the model of the programs after it.
    w.store(role, "codex", "o4-mini");
    auto codex = w.build(role);
    ASSERT_TRUE(codex);
    EXPECT_EQ((*codex)->model(), "o4-mini");
  }
}

// The agent's OpenAI branch asks for no more than the model's ceiling; the
// other branches and the summaries get the limit they are given.
TEST(ProviderSelection, TheAgentsOutputLimit) {
  World w;
  w.secret(secrets::kOpenaiApiKey, "sk-openai");
  w.store(Role::Agent, "openai", "gpt-4o");
  // The helper passes 32768, but the ceiling for gpt-4o is 16384, so the smaller number must end
  // up in the request.
  auto capped = w.build(Role::Agent);
  ASSERT_TRUE(capped);
  // The concrete type is needed to reach build_request, which shows the limit without sending
  // anything.
  auto* concrete = dynamic_cast<openai::OpenAIProvider*>(capped->get());
  ASSERT_NE(concrete, nullptr);
  auto request = concrete->build_request({messages::Message::user("x")}, {}, false);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->max_completion_tokens, 16384u);

  ScriptedServer vllm("/v1/chat/completions", {{200, std::string(kOpenAIReply)}});
  w.fx.env.set("VLLM_API_BASE", vllm.url("/v1"));
  // The model has the name of an OpenAI model on purpose: the ceiling depends on the branch, not
  // on the name alone, so the full 32768 goes out.
  w.store(Role::Agent, "openai_compatible", "gpt-4o-mini");
  ASSERT_TRUE(w.call(Role::Agent));
  EXPECT_EQ(vllm.requests().at(0).header("Authorization"), "Bearer none");
  EXPECT_EQ((*wire::parse(vllm.requests().at(0).body))["max_completion_tokens"], 32768);
}

TEST(ProviderSelection, WithoutTheApplicationOnlyTheEnvironmentCounts) {
  World w;
  // Stored in the application, but the calls below pass none. The choice then sees no key at all
  // and ends at OpenRouter, whose missing key is reported.
  w.secret(secrets::kOpenaiApiKey, "sk-stored-is-not-seen");
  auto none = w.call(Role::Summary, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No OpenRouter API key found. Please add your API key in Settings to get started.");

  // An OpenAI key as the only credential selects OpenAI even though no provider is named.
  w.fx.env.set("OPENAI_API_KEY", "sk-env").set("SUMMARY_MODEL", "gpt-4.1");
  ASSERT_TRUE(w.call(Role::Summary, nullptr));
  EXPECT_EQ(World::seen(w.openai), (std::pair<std::string, std::string>{"gpt-4.1", "Bearer sk-env"}));

  // This provider signs in with a device key from the stored secrets, which cannot be read without
  // the application. The error says so instead of asking the user to sign in.
  w.fx.env.set("SUMMARY_AI_PROVIDER", "ravlin");
  auto hosted = w.call(Role::Summary, nullptr);
  ASSERT_FALSE(hosted);
  EXPECT_EQ(hosted.error().message(), "The ravlin hosted provider requires the desktop app context.");

  // SUMMARY_MODEL is still "gpt-4.1" from above, and without it the call would fail for want of a
  // model. VLLM_API_KEY is set, yet the request is expected to carry "none" when there is no
  // application.
  w.fx.env.set("SUMMARY_AI_PROVIDER", "openai_compatible").set("VLLM_API_KEY", "sk-vllm");
  ScriptedServer vllm("/v1/chat/completions", {{200, std::string(kOpenAIReply)}});
  w.fx.env.set("VLLM_API_BASE", vllm.url("/v1"));
  ASSERT_TRUE(w.call(Role::Summary, nullptr));
  EXPECT_EQ(World::seen(vllm).second, "Bearer none");
}

TEST(ProviderSelection, MissingPiecesAreNamed) {
  struct Case {
    std::optional<std::string> provider;  // none: nothing stored
    std::optional<std::string> model;
    std::string error;  // {variable}: the role's model variable
  };
  // Where two pieces are missing, the row fixes which is named first: "openai_compatible" with
  // neither model nor base reports the model.
  const Case cases[] = {
      {{}, {}, "No OpenRouter API key found. Please add your API key in Settings to get started."},
      {"openrouter", {}, "No OpenRouter API key found. Please add your API key in Settings to get started."},
      {"openai", {}, "No OpenAI API key found. Please add your API key in Settings to get started."},
      {"ollama", {}, "No Ollama model configured. Please select a model in Settings or set {variable}."},
      {"openai_compatible",
       {},
       "No OpenAI-compatible model configured. Please select a model in Settings or set {variable}."},
      {"openai_compatible", "m", "No OpenAI-compatible base URL configured. Please set it in Settings."},
      {"ravlin", {}, "Sign in to ravlin hosted inference first."},
  };
  for (const Case& c : cases) {
    for (const Role role : kRoles) {
      SCOPED_TRACE(c.provider.value_or("nothing stored") + " (" + role_name(role) + ")");
      World w;
      if (c.provider) w.store(role, *c.provider, c.model);
      // The choice itself succeeds in all these rows. The missing piece is reported only when the
      // provider is built.
      auto choice = w.choose(role, &w.fx.app);
      ASSERT_TRUE(choice);
      auto provider = w.build(role);
      ASSERT_FALSE(provider);
      std::string expected = c.error;
      // The placeholder "{variable}" is 10 characters long with its braces. Rows without it are
      // compared as they are.
      if (auto at = expected.find("{variable}"); at != std::string::npos)
        expected.replace(at, 10, model_variable(role));
      EXPECT_EQ(provider.error().message(), expected);
    }
  }
  // Without the application the stored "openai" does not count: no key at
  // all is OpenRouter's error.
  World w;
  // With the application the same preference gives the sentence about the OpenAI key, as in the
  // table above.
  w.store(Role::Summary, "openai");
  EXPECT_EQ(create_provider(nullptr, w.endpoints).error().message(),
            "No OpenRouter API key found. Please add your API key in Settings to get started.");
}

TEST(ProviderResolution, SmallRules) {
  EXPECT_EQ(ravlin_llm_api_base("https://ravlin.example//"), "https://ravlin.example/api/llm/v1");
  EXPECT_EQ(ravlin_llm_api_base("http://127.0.0.1:8080"), "http://127.0.0.1:8080/api/llm/v1");

  // The last two arguments say whether there is an OpenAI key and an OpenRouter key. Without the
  // latter even a slug stays with OpenAI, and a provider other than OpenAI is returned unchanged
  // whatever the model and keys.
  EXPECT_EQ(resolve_legacy_openai_provider(ProviderKey::OpenAI, "openai/gpt-4o", true, true), ProviderKey::OpenRouter);
  EXPECT_EQ(resolve_legacy_openai_provider(ProviderKey::OpenAI, "gpt-4o", true, true), ProviderKey::OpenAI);
  EXPECT_EQ(resolve_legacy_openai_provider(ProviderKey::OpenAI, "gpt-4o", false, true), ProviderKey::OpenRouter);
  EXPECT_EQ(resolve_legacy_openai_provider(ProviderKey::OpenAI, "openai/gpt-4o", true, false), ProviderKey::OpenAI);
  EXPECT_EQ(resolve_legacy_openai_provider(ProviderKey::Ollama, "a/b", false, true), ProviderKey::Ollama);

  // A slug comes back exactly as given, blanks included, so trimming is left to the caller.
  EXPECT_EQ(openrouter_model_slug_or_default(" vendor/model ", "d"), " vendor/model ");
  EXPECT_EQ(openrouter_model_slug_or_default("model", "d"), "d");
  EXPECT_EQ(openrouter_model_slug_or_default(std::nullopt, "d"), "d");

  EXPECT_EQ(resolve_unconfigured_openai_compatible_provider("ollama", true, false), "ollama");
  // The flags are again the OpenAI key, then the OpenRouter key. OpenAI is taken only if its key
  // is the only one; with both or neither the answer is "openrouter". A provider that is named
  // passes through.
  EXPECT_EQ(resolve_unconfigured_openai_compatible_provider(std::nullopt, true, false), "openai");
  EXPECT_EQ(resolve_unconfigured_openai_compatible_provider(std::nullopt, true, true), "openrouter");
  EXPECT_EQ(resolve_unconfigured_openai_compatible_provider(std::nullopt, false, false), "openrouter");
}

TEST(ProviderResolution, RequireLocalModel) {
  for (const Role role : kRoles) {
    SCOPED_TRACE(role_name(role));
    testing::ScopedEnv env;
    // A model variable set on the machine would fill in for the blank model below and hide the
    // error.
    env.unset(model_variable(role));
    EXPECT_EQ(require_local_model(role, "Ollama", "  llama3.1 ").value(), "llama3.1");
    EXPECT_EQ(require_local_model(role, "Ollama", "   ").error().message(),
              "No Ollama model configured. Please select a model in Settings or set " + model_variable(role) + ".");
    // The variable counts only now that no model is passed, and it is trimmed like a configured
    // one.
    env.set(model_variable(role), " qwen ");
    EXPECT_EQ(require_local_model(role, "Ollama", std::nullopt).value(), "qwen");
  }
}

// The provider keys as the preferences and the defaults document write them.
TEST(ProviderKeys, WireNames) {
  const std::pair<ProviderKey, std::string_view> names[] = {
      {ProviderKey::Ravlin, "ravlin"},
      {ProviderKey::OpenRouter, "openrouter"},
      {ProviderKey::OpenAI, "openai"},
      {ProviderKey::Ollama, "ollama"},
      {ProviderKey::OpenAICompatible, "openai_compatible"},
      {ProviderKey::Claude, "claude"},
      {ProviderKey::Codex, "codex"},
      {ProviderKey::OpenCode, "opencode"},
  };
  for (const auto& [key, name] : names) {
    EXPECT_EQ(key_name(key), name);
    // The JSON form is the name in quotes, so renaming a key here would make preferences already
    // written unreadable.
    EXPECT_EQ(wire::to_text(key), "\"" + std::string(name) + "\"");
    EXPECT_EQ(provider_named(name), key);
    EXPECT_EQ(provider_branch(name), key);
  }
  // Matching is exact in case and blanks. provider_named reports an unknown name as none, while
  // provider_branch falls back to OpenRouter, which is why a stored "Claude" does not start the
  // claude program.
  for (const std::string_view other : {"", "Claude", " openai", "openai "}) {
    EXPECT_EQ(provider_named(other), std::nullopt) << other;
    EXPECT_EQ(provider_branch(other), ProviderKey::OpenRouter) << other;
  }
}

}  // namespace
}  // namespace ravlin::provider_choice
