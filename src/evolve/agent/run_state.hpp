#pragma once
// Everything one agent run keeps while it lasts. The run owns it; nothing of
// it outlives the run except what the run writes out at its end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/messages.hpp"
#include "ai/providers/provider.hpp"
#include "evolve/agent/limits.hpp"
#include "evolve/agent/tool_calls.hpp"
#include "evolve/chat_memory.hpp"
#include "evolve/evolution.hpp"
#include "evolve/evolution_message.hpp"
#include "evolve/gitignore/checker.hpp"
#include "evolve/session_control.hpp"
#include "platform/app.hpp"
#include "utils/time.hpp"

namespace ravlin::evolve::agent {

struct RunState {
  RunState(platform::AppHandle app_handle, utils::RunStart start) : app(std::move(app_handle)), run(start) {}

  platform::AppHandle app;
  utils::RunStart run;
  std::filesystem::path config_dir;
  std::filesystem::path repository_root;
  std::shared_ptr<ai::providers::AiProvider> provider;
  std::string provider_key;
  std::string host_attr;
  std::uint32_t max_output_tokens = 32768;
  bool streaming = false;
  bool auto_format = false;
  bool ask_allowed = true;
  std::vector<ai::messages::Tool> tools;
  std::string allowed_tool_names;  // in table order, joined by ", "
  evolution::Evolution evolution;
  std::uint64_t iteration = 0;
  std::uint64_t build_attempts = 0;
  tool_calls::DoneVerification done;
  std::uint32_t total_tokens = 0;
  limits::RunLimits limits;
  // The iteration in which each read-only call last ran, by repeat key.
  std::unordered_map<std::string, std::uint64_t> repeat_map;
  std::vector<EvolutionMessage> conversation;
  std::shared_ptr<chat_memory::ChatMemoryStore> memory;
  std::optional<gitignore::GitignoreChecker> checker;
  bool edit_made = false;
  bool build_ran = false;
  std::shared_ptr<session_control::SessionControl> control;
};

}  // namespace ravlin::evolve::agent
