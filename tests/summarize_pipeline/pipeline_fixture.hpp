#pragma once
// An application with its managed state and a migrated history database, a
// git repository as its configuration directory, and a fake Ollama server on
// 127.0.0.1 as its summary model ("granite-local": a window of 131072
// tokens, not a reasoning model).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "git/fixture.hpp"
#include "state/config_dir.hpp"
#include "state/managed_state.hpp"
#include "state/state_fixture.hpp"
#include "state/ui_prefs.hpp"
#include "testing/scripted_server.hpp"
#include "wire/json.hpp"

namespace ravlin::summarize::testing {

inline constexpr std::string_view kModel = "granite-local";

// An Ollama reply whose message content is the text.
inline std::string ollama_reply(std::string_view content) {
  return wire::dump(wire::Value{{"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}});
}

struct PipelineApp {
  ravlin::testing::StateFixture fx;
  git::testing::GitRepo repo;
  std::unique_ptr<ravlin::testing::ScriptedServer> model;

  PipelineApp() {
    fx.env.unset_all({"OPENAI_API_KEY", "OPENROUTER_API_KEY", "SUMMARY_AI_PROVIDER", "SUMMARY_MODEL", "OLLAMA_API_BASE",
                      "VLLM_API_BASE", "VLLM_API_KEY", "RAVLIN_RECORD_COMPLETIONS"});
    auto registered = state::register_managed_state(fx.app);
    EXPECT_TRUE(registered) << registered.error().full_message();
    auto db = db::init(fx.app);
    EXPECT_TRUE(db) << db.error().full_message();
    EXPECT_TRUE(state::config_dir::set_config_dir(fx.app, repo.path().string()));
    EXPECT_TRUE(state::ui_prefs::set_summary_provider(fx.app, "ollama"));
    EXPECT_TRUE(state::ui_prefs::set_summary_model(fx.app, std::string(kModel)));
  }

  // The model answers with these replies in turn (the last one repeats).
  void serve(std::vector<ravlin::testing::ScriptedReply> replies) {
    model = std::make_unique<ravlin::testing::ScriptedServer>("/api/chat", std::move(replies));
    EXPECT_TRUE(state::ui_prefs::set_ollama_api_base_url(fx.app, model->url("")));
  }
  void answer(const std::vector<std::string>& contents) {
    std::vector<ravlin::testing::ScriptedReply> replies;
    for (const auto& c : contents) replies.emplace_back(200, ollama_reply(c));
    serve(std::move(replies));
  }
  std::size_t requests() const { return model ? model->requests().size() : 0; }
  wire::Value request(std::size_t i) const { return wire::parse(model->requests().at(i).body).value(); }
};

}  // namespace ravlin::summarize::testing
