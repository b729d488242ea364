// Which provider and model a run gets from the preferences, the environment
// and the stored credentials, and the sentences that end a run when a piece
// is missing.

#include "evolve/agent/provider_selection.hpp"

#include <gtest/gtest.h>

#include "ai/defaults.hpp"
#include "evolve/providers/cli.hpp"
#include "evolve/providers/ollama.hpp"
#include "evolve/providers/openai.hpp"
#include "logging/capture.hpp"
#include "state/managed_state.hpp"
#include "state/ui_prefs.hpp"
#include "storage/secrets.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::agent::provider_selection {
namespace {

namespace secrets = storage::secrets;

// Each test starts with empty folders and without the variables that steer the choice, so a
// provider, model or key can only come from what the test itself stores or sets.
class ProviderSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before anything reads the environment; a key exported in the developer's shell
    // would otherwise change which provider is chosen.
    env_.unset_all({"RAVLIN_APP_DATA_DIR", "EVOLVE_PROVIDER", "EVOLVE_MODEL", "OPENAI_API_KEY", "OPENROUTER_API_KEY",
                    "VLLM_API_KEY", "VLLM_API_BASE", "OLLAMA_API_BASE", "VITE_SERVER_URL", "RAVLIN_RECORD_COMPLETIONS"});
    ASSERT_TRUE(state::register_managed_state(app_));
  }
  void TearDown() override { app_.shutdown(); }

  // A missing value leaves the preference as it is, while an empty string is written and replaces
  // an earlier one. MissingPiecesEndTheRun depends on this difference.
  void stored(std::optional<std::string> provider, std::optional<std::string> model = {}) {
    if (provider) {
      ASSERT_TRUE(state::ui_prefs::set_evolve_provider(app_, *provider));
    }
    if (model) {
      ASSERT_TRUE(state::ui_prefs::set_evolve_model(app_, *model));
    }
  }
  // False means "do not add", not "remove": a key stored earlier stays.
  void keys(bool openai, bool openrouter) {
    if (openai) {
      ASSERT_TRUE(secrets::set_secret_pref(app_, secrets::kOpenaiApiKey, "sk-openai-0123456789"));
    }
    if (openrouter) {
      ASSERT_TRUE(secrets::set_secret_pref(app_, secrets::kOpenrouterApiKey, "sk-or-0123456789"));
    }
  }
  // The settings are resolved anew at each call, here and in build(), so variables a test sets
  // after SetUp still count.
  Result<ProviderChoice> choose() { return choose_provider(app_, env::config::RavlinEnvSettings::resolve()); }
  Result<std::shared_ptr<providers::AiProvider>> build(const ProviderChoice& choice, std::uint32_t max_out = 32768) {
    return build_provider(app_, choice, env::config::RavlinEnvSettings::resolve(), max_out);
  }

  ravlin::testing::ScopedEnv env_;
  // Declared before the application, so that the folder exists when the application is created and
  // is removed only after it is gone.
  ravlin::testing::TempDir tmp_;
  platform::AppHandle app_ = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp_.path())});
};

TEST_F(ProviderSelection, KeyAndModelTable) {
  const auto& defaults = ai::defaults::get().providers;
  struct Case {
    const char* name;
    std::optional<std::string> provider, model;
    bool openai, openrouter;
    std::string key;
    std::string model_sent;
  };
  // With both keys and nothing stored, OpenRouter wins. A stored "openai" also moves to OpenRouter
  // when the model is another vendor's slug or the OpenAI key is missing; in the latter case the
  // plain "gpt-4.1" gives way to OpenRouter's default model. A blank model counts as none.
  const Case cases[] = {
      {"only an OpenAI key", {}, {}, true, false, "openai", defaults.openai.evolve_model},
      {"both keys", {}, {}, true, true, "openrouter", defaults.openrouter.evolve_model},
      {"legacy openai, slug model", "openai", "anthropic/claude-x", true, true, "openrouter", "anthropic/claude-x"},
      {"openai, plain model", "openai", "gpt-4.1", true, true, "openai", "gpt-4.1"},
      {"openai without its key, plain model", "openai", "gpt-4.1", false, true, "openrouter",
       defaults.openrouter.evolve_model},
      {"openai with its prefix", "openai", "openai/gpt-4o", true, false, "openai", "gpt-4o"},
      {"unknown key", "mystery", "x/y", false, true, "mystery", "x/y"},
      {"blank stored model", "openrouter", "   ", false, true, "openrouter", defaults.openrouter.evolve_model},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own folder and application, because keys() cannot take a key away and one
    // left from the row before would change the choice.
    ravlin::testing::TempDir dir;
    app_.shutdown();
    app_ = platform::AppHandle::create({.folders = platform::UserFolders::under(dir.path())});
    ASSERT_TRUE(state::register_managed_state(app_));
    stored(c.provider, c.model);
    keys(c.openai, c.openrouter);
    // Capturing starts before choose(), so a line is found whether the choice or the build logs
    // it.
    logging::LogCapture capture;
    auto choice = choose();
    ASSERT_TRUE(choice) << choice.error().message();
    EXPECT_EQ(choice->key, c.key);
    auto provider = build(*choice);
    ASSERT_TRUE(provider) << provider.error().message();
    // The name is checked on the built provider because building may still change it:
    // "openai/gpt-4o" goes to OpenAI as "gpt-4o", and a missing model is replaced by the default.
    EXPECT_EQ((*provider)->model_name(), c.model_sent);
    // This holds for the rows with OpenRouter and the unknown key "mystery" too: they are all
    // served by the same class.
    EXPECT_NE(dynamic_cast<providers::openai::OpenAIProvider*>(provider->get()), nullptr);
    // The row's name selects the extra check, so renaming a row in the table means changing it
    // here and in the "legacy" test below.
    if (std::string(c.name) == "only an OpenAI key") {
      EXPECT_TRUE(capture.contains("Using OpenAI evolve provider because only an OpenAI credential is configured"));
    }
    if (std::string(c.name).starts_with("legacy")) {
      EXPECT_TRUE(capture.contains("Using OpenRouter for legacy OpenAI evolve provider compatibility"));
    }
  }
}

TEST_F(ProviderSelection, TheEnvironmentFillsWhatIsNotStored) {
  // The blanks around the provider and the model are there to be trimmed. No server is started for
  // this address, so building the provider has to work without an answer from it.
  env_.set("EVOLVE_PROVIDER", " ollama ").set("EVOLVE_MODEL", " llama3.1 ").set("OLLAMA_API_BASE", "http://127.0.0.1:9");
  auto choice = choose();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->key, "ollama");
  EXPECT_EQ(choice->model, "llama3.1");
  logging::LogCapture capture;
  auto provider = build(*choice, 4096);
  ASSERT_TRUE(provider) << provider.error().message();
  EXPECT_NE(dynamic_cast<providers::ollama::OllamaProvider*>(provider->get()), nullptr);
  EXPECT_TRUE(capture.contains(
      "Using Ollama provider | Model: llama3.1 | URL: http://127.0.0.1:9 | Max output tokens: 4096"));
}

TEST_F(ProviderSelection, CommandLineAgentsTakeTheirNameAsModel) {
  // Neither a model nor a key is stored, and the build still has to succeed.
  stored("claude");
  auto choice = choose();
  ASSERT_TRUE(choice);
  auto provider = build(*choice);
  ASSERT_TRUE(provider);
  EXPECT_NE(dynamic_cast<providers::cli::CliProvider*>(provider->get()), nullptr);
}

// An OpenAI-compatible server without a key gets "none"; the gpt-4o family
// is asked for no more than its ceiling.
TEST_F(ProviderSelection, WhatTheServerIsSent) {
  testing::FakeModelServer model({testing::ModelReply::say("hi")});
  env_.set("VLLM_API_BASE", model.base_url());
  stored("openai_compatible", "gpt-4o-mini");
  auto provider = build(*choose(), 32768);
  ASSERT_TRUE(provider);
  ASSERT_TRUE((*provider)->completion({messages::Message::user("x")}, {}, {}));
  // The header is read from the raw request, the token limit below from the parsed body.
  EXPECT_EQ(model.raw_requests().at(0).header("Authorization"), "Bearer none");
  // The ceiling is not applied to a compatible server: "gpt-4o-mini" keeps the full 32768 here,
  // while "gpt-4o" at OpenAI is held at 16384 below.
  EXPECT_EQ(model.requests().at(0)["max_completion_tokens"], 32768);

  // VLLM_API_BASE is still set at this point, but the stored provider "openai" decides.
  keys(true, false);
  stored("openai", "gpt-4o");
  auto choice = choose();
  ASSERT_TRUE(choice);
  auto openai = build(*choice, 32768);
  ASSERT_TRUE(openai);
  auto* concrete = dynamic_cast<providers::openai::OpenAIProvider*>(openai->get());
  ASSERT_NE(concrete, nullptr);
  // The request is only built and inspected, not sent, so the test needs no connection to OpenAI.
  // The cast above is what gives access to this method.
  auto request = concrete->build_request({messages::Message::user("x")}, {}, false);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->max_completion_tokens, 16384u);
}

TEST_F(ProviderSelection, MissingPiecesEndTheRun) {
  struct Case {
    std::string provider;
    std::optional<std::string> model;
    std::string error;
  };
  // The second row lacks both model and base URL and gets the sentence about the model, so the
  // model is checked first. The third supplies a model to reach the check of the URL.
  const Case cases[] = {
      {"ollama", {}, "No Ollama model configured. Please select a model in Settings or set EVOLVE_MODEL."},
      {"openai_compatible", {}, "No OpenAI-compatible model configured. Please select a model in Settings or set EVOLVE_MODEL."},
      {"openai_compatible", "m", "No OpenAI-compatible base URL configured. Please set it in Settings."},
      {"ravlin", {}, "Sign in to ravlin hosted inference first."},
      {"openai", {}, "No OpenAI API key found. Please add your API key in Settings to get started."},
      {"openrouter", {}, "No OpenRouter API key found. Please add your API key in Settings to get started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // The rows share one application, so a row without a model writes an empty one; otherwise the
    // "m" of the third row would still be stored for those after it.
    stored(c.provider, c.model.value_or(""));
    // Choosing succeeds even when something is missing; the sentence for the user comes from
    // building the provider.
    auto choice = choose();
    ASSERT_TRUE(choice);
    auto provider = build(*choice);
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().message(), c.error);
  }
  // A fresh installation (no provider, no key) ends with the OpenRouter sentence.
  ravlin::testing::TempDir fresh;
  // The rows above left a provider stored, so a fresh installation needs a new folder and a new
  // application.
  app_.shutdown();
  app_ = platform::AppHandle::create({.folders = platform::UserFolders::under(fresh.path())});
  ASSERT_TRUE(state::register_managed_state(app_));
  auto choice = choose();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->key, "openrouter");
  auto provider = build(*choice);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().message(),
            "No OpenRouter API key found. Please add your API key in Settings to get started.");
}

}  // namespace
}  // namespace ravlin::evolve::agent::provider_selection
