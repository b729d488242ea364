// The summary client factory: the choices it makes are seen through the
// requests that reach scripted servers on 127.0.0.1.
#include "ai/providers/factory.hpp"

#include <gtest/gtest.h>

#include "ai/providers/cli.hpp"
#include "logging/capture.hpp"
#include "state/preferences.hpp"
#include "state/state_fixture.hpp"
#include "state/ui_prefs.hpp"
#include "storage/secrets.hpp"
#include "testing/scripted_server.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers {
namespace {

using testing::ScriptedServer;

// The tests look at the request that was sent, so these replies hold just enough for a client to
// read a completion from them.
constexpr std::string_view kOpenAIReply = R"({"id":"r","model":"m","choices":[{"message":{"content":"ok"}}]})";
constexpr std::string_view kOllamaReply = R"({"message":{"content":"ok"}})";

// Gives a test a scratch application, a cleared environment and three local servers standing in
// for the providers' addresses. Each server is scripted with one reply and seen() expects one
// request, so a test calls a given server once and starts another for a further case.
class Factory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset first, or keys and addresses from the machine running the tests would steer the
    // factory's choice.
    fx.env.unset_all({"OPENAI_API_KEY", "OPENROUTER_API_KEY", "SUMMARY_AI_PROVIDER", "SUMMARY_MODEL", "OLLAMA_API_BASE",
                      "VLLM_API_BASE", "VLLM_API_KEY", "VITE_SERVER_URL", "RAVLIN_RECORD_COMPLETIONS"});
    // The preferences are loaded and handed to the application here, before a test stores a
    // provider or a model through it.
    auto prefs = state::preferences::load_global_observable(fx.app);
    ASSERT_TRUE(prefs) << prefs.error().full_message();
    fx.app.manage(std::make_shared<state::preferences::PreferencesObservable>(std::move(*prefs)));
    // The two OpenAI-style bases carry their version path and the client adds /chat/completions;
    // the Ollama base is bare, as its client adds /api/chat.
    options.openai_api_base = openai.url("/v1");
    options.openrouter_api_base = openrouter.url("/api/v1");
    options.local_ollama_base = local_ollama.url("");
    // Puts the folders of the clients' log context under the temporary directory instead of the
    // user's own.
    options.openai.log_context.folders = platform::UserFolders::under(fx.tmp.path());
    options.ollama.log_context.folders = platform::UserFolders::under(fx.tmp.path());
  }

  // An empty `model` leaves the model preference as it was; it does not clear it. A failed ASSERT
  // leaves just this helper, and the test itself runs on.
  void store(const std::string& provider, const std::string& model = "") {
    ASSERT_TRUE(state::ui_prefs::set_summary_provider(fx.app, provider));
    if (!model.empty()) {
      ASSERT_TRUE(state::ui_prefs::set_summary_model(fx.app, model));
    }
  }
  void secret(std::string_view key, std::string_view value) {
    ASSERT_TRUE(storage::secrets::set_secret_pref(fx.app, key, value));
  }

  // Builds the client and makes one call with it.
  Result<CompletionReply> call(const platform::AppHandle* app) {
    // The client is built anew for each call, so a key or preference changed between two calls
    // takes effect. An error from the factory comes back through the same Result as one from the
    // completion.
    auto client = create_provider(app, options);
    if (!client) return fail(std::move(client.error()));
    return (*client)->completion(CompletionRequest{"s", "u", 100, std::nullopt, 0.2f, "id"}, {});
  }
  Result<CompletionReply> call() { return call(&fx.app); }

  // The one request a server saw: its model and its bearer key.
  static std::pair<std::string, std::string> seen(const ScriptedServer& server) {
    // ASSERT cannot be used in a function that returns a value, so the count is a mere expectation
    // and the empty case returns early, before back() would be undefined.
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    const auto body = wire::parse(requests.back().body);
    // A body that does not parse gives an empty model, which then fails the caller's comparison.
    return {body ? (*body)["model"].get<std::string>() : "", requests.back().header("Authorization")};
  }

  testing::StateFixture fx;
  ScriptedServer openai{"/v1/chat/completions", {{200, std::string(kOpenAIReply)}}};
  ScriptedServer openrouter{"/api/v1/chat/completions", {{200, std::string(kOpenAIReply)}}};
  ScriptedServer local_ollama{"/api/chat", {{200, std::string(kOllamaReply)}}};
  FactoryOptions options;
};

TEST_F(Factory, NothingStoredFollowsTheKeys) {
  // With an OpenAI key alone the choice is OpenAI and its default summary model.
  secret(storage::secrets::kOpenaiApiKey, "sk-openai-stored");
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(openai), (std::pair<std::string, std::string>{"gpt-5.6-luna", "Bearer sk-openai-stored"}));

  // The OpenAI key is still stored, so this shows that OpenRouter wins when both keys exist.
  secret(storage::secrets::kOpenrouterApiKey, "sk-or-stored");
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(openrouter), (std::pair<std::string, std::string>{"openai/gpt-oss-120b", "Bearer sk-or-stored"}));
}

TEST_F(Factory, TheEnvironmentKeyComesBeforeTheStoredOne) {
  fx.env.set("OPENAI_API_KEY", "sk-openai-env");
  secret(storage::secrets::kOpenaiApiKey, "sk-openai-stored");
  // There is no OpenRouter key, so the provider stays OpenAI, and the vendor prefix is dropped:
  // "openai/gpt-4o" is sent as "gpt-4o".
  store("openai", "openai/gpt-4o");
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(openai), (std::pair<std::string, std::string>{"gpt-4o", "Bearer sk-openai-env"}));
}

TEST_F(Factory, LegacyOpenAIMovesToOpenRouter) {
  secret(storage::secrets::kOpenaiApiKey, "sk-openai");
  secret(storage::secrets::kOpenrouterApiKey, "sk-or");
  // A model with a slash is an OpenRouter slug. With an OpenRouter key at hand the request moves
  // there even though an OpenAI key exists, and the slug is sent whole.
  store("openai", "openai/gpt-4o");
  logging::LogCapture capture;
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(openrouter), (std::pair<std::string, std::string>{"openai/gpt-4o", "Bearer sk-or"}));
  EXPECT_TRUE(capture.contains("Using OpenRouter for legacy OpenAI summary provider compatibility"));
}

TEST_F(Factory, LegacyOpenAIWithoutAnOpenAIKeyTakesTheDefaultSlug) {
  secret(storage::secrets::kOpenrouterApiKey, "sk-or");
  // "gpt-4o" has no slash and so is no slug for OpenRouter; the default is sent in its place.
  store("openai", "gpt-4o");
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(openrouter), (std::pair<std::string, std::string>{"openai/gpt-oss-120b", "Bearer sk-or"}));
}

TEST_F(Factory, AnUnknownKeyIsOpenRouterWithThePlainModelRule) {
  secret(storage::secrets::kOpenrouterApiKey, "sk-or");
  // Provider keys are matched by case, so "Claude" is not the command-line program "claude". The
  // model is only trimmed here: "my-model" goes out although it has no slash, unlike in the legacy
  // case above.
  store("Claude", "  my-model  ");
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(openrouter), (std::pair<std::string, std::string>{"my-model", "Bearer sk-or"}));
}

TEST_F(Factory, OllamaTakesTheStoredBaseTheEnvironmentOrTheLocalServer) {
  // With no base stored or in the environment, the request goes to options.local_ollama_base.
  store("ollama", "llama3.1");
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(local_ollama).first, "llama3.1");

  ScriptedServer from_env("/api/chat", {{200, std::string(kOllamaReply)}});
  // The blanks and the final slash have to be stripped before /api/chat is added.
  fx.env.set("OLLAMA_API_BASE", " " + from_env.url("/") + " ");
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(from_env).first, "llama3.1");

  ScriptedServer stored("/api/chat", {{200, std::string(kOllamaReply)}});
  // OLLAMA_API_BASE is still set, so the stored address is seen to win over it.
  ASSERT_TRUE(state::ui_prefs::set_ollama_api_base_url(fx.app, stored.url("")));
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(stored).first, "llama3.1");
}

TEST_F(Factory, OpenAICompatibleNeedsAModelAndABase) {
  // No model is stored; SUMMARY_MODEL supplies it, which leaves the base as the one thing lacking
  // in the first call.
  store("openai_compatible");
  fx.env.set("SUMMARY_MODEL", "gpt-oss-120b");
  ScriptedServer vllm("/v1/chat/completions", {{200, std::string(kOpenAIReply)}});
  auto no_base = call();
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message(), "No OpenAI-compatible base URL configured. Please set it in Settings.");

  fx.env.set("VLLM_API_BASE", vllm.url("/v1"));
  ASSERT_TRUE(call());
  // Without a key the client still sends an Authorization header, with the word "none" as its
  // token.
  EXPECT_EQ(seen(vllm), (std::pair<std::string, std::string>{"gpt-oss-120b", "Bearer none"}));

  // The base stays set, so this error can only come from the model.
  fx.env.unset("SUMMARY_MODEL");
  auto no_model = call();
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().message(),
            "No OpenAI-compatible model configured. Please select a model in Settings or set SUMMARY_MODEL.");
}

TEST_F(Factory, TheHostedServiceUsesTheDeviceKeyUnderTheWebServer) {
  ScriptedServer web("/api/llm/v1/chat/completions", {{200, std::string(kOpenAIReply)}});
  // Both trailing slashes must go before /api/llm/v1 is added, or the path would not be the
  // scripted one.
  fx.env.set("VITE_SERVER_URL", web.url("//"));
  store("ravlin");
  // This call must fail before it sends anything: seen() below expects a single request, that of
  // the signed-in call.
  auto signed_out = call();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message(), "Sign in to ravlin hosted inference first.");
  secret(storage::secrets::kRavlinDeviceApiKey, " device-key ");
  ASSERT_TRUE(call());
  EXPECT_EQ(seen(web), (std::pair<std::string, std::string>{"flash", "Bearer device-key"}));
}

TEST_F(Factory, CommandLineProgramsDefaultToTheirOwnModel) {
  for (const std::string key : {"claude", "codex", "opencode"}) {
    // No model is stored yet, so the client takes the program's own name as its model. Nothing is
    // run here; the clients are only built.
    store(key);
    auto client = create_provider(&fx.app, options);
    ASSERT_TRUE(client) << key;
    EXPECT_EQ((*client)->model(), key);
    ASSERT_NE(dynamic_cast<cli::CliCompletionClient*>(client->get()), nullptr);
  }
  // The provider is still the last one the loop stored, "opencode"; a stored model replaces the
  // program's name.
  ASSERT_TRUE(state::ui_prefs::set_summary_model(fx.app, "o4-mini"));
  auto codex = create_provider(&fx.app, options);
  ASSERT_TRUE(codex);
  EXPECT_EQ((*codex)->model(), "o4-mini");
}

TEST_F(Factory, WithoutTheApplicationOnlyTheEnvironmentCounts) {
  // A null application hides the stored key, so the result is the same error as with no key at
  // all.
  secret(storage::secrets::kOpenaiApiKey, "sk-stored-is-not-seen");
  auto none = call(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No OpenRouter API key found. Please add your API key in Settings to get started.");

  fx.env.set("OPENAI_API_KEY", "sk-env").set("SUMMARY_MODEL", "gpt-4.1");
  ASSERT_TRUE(call(nullptr));
  EXPECT_EQ(seen(openai), (std::pair<std::string, std::string>{"gpt-4.1", "Bearer sk-env"}));

  // The hosted provider reads its device key from the application's secrets, so it is refused
  // outright without one.
  fx.env.set("SUMMARY_AI_PROVIDER", "ravlin");
  auto hosted = call(nullptr);
  ASSERT_FALSE(hosted);
  EXPECT_EQ(hosted.error().message(), "The ravlin hosted provider requires the desktop app context.");

  fx.env.set("SUMMARY_AI_PROVIDER", "openai_compatible").set("VLLM_API_KEY", "sk-vllm");
  ScriptedServer vllm("/v1/chat/completions", {{200, std::string(kOpenAIReply)}});
  fx.env.set("VLLM_API_BASE", vllm.url("/v1"));
  ASSERT_TRUE(call(nullptr));
  // VLLM_API_KEY is set above, but without the application it is not taken up and the token stays
  // "none".
  EXPECT_EQ(seen(vllm).second, "Bearer none");
}

TEST_F(Factory, MissingKeysAndModelsAreNamed) {
  struct Case {
    std::string provider;
    std::string message;
  };
  // The cases share one fixture and a stored provider is not taken back, so the empty one, which
  // means nothing stored, has to come first.
  const std::vector<Case> cases = {
      {"", "No OpenRouter API key found. Please add your API key in Settings to get started."},
      {"openrouter", "No OpenRouter API key found. Please add your API key in Settings to get started."},
      {"openai", "No OpenAI API key found. Please add your API key in Settings to get started."},
      {"ollama", "No Ollama model configured. Please select a model in Settings or set SUMMARY_MODEL."},
  };
  for (const auto& c : cases) {
    if (!c.provider.empty()) store(c.provider);
    auto client = create_provider(&fx.app, options);
    ASSERT_FALSE(client) << c.provider;
    EXPECT_EQ(client.error().message(), c.message) << c.provider;
  }
  // Without the application the stored "openai" does not count: no key at
  // all is OpenRouter's error.
  store("openai");
  EXPECT_EQ(create_provider(nullptr, options).error().message(),
            "No OpenRouter API key found. Please add your API key in Settings to get started.");
}

TEST(ProviderResolution, SmallRules) {
  EXPECT_EQ(ravlin_llm_api_base("https://ravlin.example//"), "https://ravlin.example/api/llm/v1");
  EXPECT_EQ(ravlin_llm_api_base("http://127.0.0.1:8080"), "http://127.0.0.1:8080/api/llm/v1");

  // The flags say whether an OpenAI key and an OpenRouter key exist, in that order. Moving to
  // OpenRouter needs its key, and then either a model with a slash or no OpenAI key; other
  // providers pass through unchanged.
  EXPECT_EQ(resolve_legacy_openai_provider("openai", "openai/gpt-4o", true, true), "openrouter");
  EXPECT_EQ(resolve_legacy_openai_provider("openai", "gpt-4o", true, true), "openai");
  EXPECT_EQ(resolve_legacy_openai_provider("openai", "gpt-4o", false, true), "openrouter");
  EXPECT_EQ(resolve_legacy_openai_provider("openai", "openai/gpt-4o", true, false), "openai");
  EXPECT_EQ(resolve_legacy_openai_provider("ollama", "a/b", false, true), "ollama");

  // A slug comes back with its blanks untouched, so trimming is left to the caller.
  EXPECT_EQ(openrouter_model_slug_or_default(" vendor/model ", "d"), " vendor/model ");
  EXPECT_EQ(openrouter_model_slug_or_default("model", "d"), "d");
  EXPECT_EQ(openrouter_model_slug_or_default(std::nullopt, "d"), "d");

  // The flags have the same order as above. A given provider stands; otherwise OpenAI is chosen
  // only when its key is the sole one, and OpenRouter in the remaining cases.
  EXPECT_EQ(resolve_unconfigured_openai_compatible_provider("ollama", true, false), "ollama");
  EXPECT_EQ(resolve_unconfigured_openai_compatible_provider(std::nullopt, true, false), "openai");
  EXPECT_EQ(resolve_unconfigured_openai_compatible_provider(std::nullopt, true, true), "openrouter");
  EXPECT_EQ(resolve_unconfigured_openai_compatible_provider(std::nullopt, false, false), "openrouter");
}

TEST(ProviderResolution, RequireLocalModel) {
  // This suite has no fixture, so it needs its own scope for changes to the environment.
  testing::ScopedEnv env;
  env.unset("SUMMARY_MODEL");
  EXPECT_EQ(require_local_model("Ollama", "  llama3.1 ").value(), "llama3.1");
  // A model of blanks counts as none, and with SUMMARY_MODEL unset there is nothing to fall back
  // on.
  EXPECT_EQ(require_local_model("Ollama", "   ").error().message(),
            "No Ollama model configured. Please select a model in Settings or set SUMMARY_MODEL.");
  env.set("SUMMARY_MODEL", " qwen ");
  EXPECT_EQ(require_local_model("Ollama", std::nullopt).value(), "qwen");
}

}  // namespace
}  // namespace ravlin::ai::providers
