#pragma once
// The agent's provider for the command-line programs `claude`, `codex` and
// `opencode`. They have no tool interface of their own here: the
// conversation and the tools are rendered into one text transcript that
// asks for tool calls as a JSON object, and tool calls are read back out of
// the text reply. No streaming, no token counts.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ai/cli.hpp"
#include "evolve/providers/provider.hpp"

namespace ravlin::evolve::providers::cli {

// The instructions that end the tool section of the transcript.
inline constexpr std::string_view kToolCallInstructions =
    "# Tool Call Instructions\n"
    "\n"
    "When you need to use a tool, respond with ONLY a JSON object in this exact format (no other text before or "
    "after):\n"
    "{\"tool_calls\": [{\"name\": \"tool_name\", \"arguments\": {\"param\": \"value\"}}]}\n"
    "\n"
    "When you want to respond with text (no tool call), respond normally as plain text.\n"
    "NEVER mix tool calls with regular text in the same response.\n";

// The prompt of one call: every message in order ("[User]", "[Assistant]",
// "[Tool Result]" sections), the tool section inside each system message.
std::string render_transcript(const std::vector<messages::Message>& messages, const std::vector<messages::Tool>& tools);

// Tool calls in a reply that is one JSON value: {"tool_calls": [{"name",
// "arguments"}...]} (ids "call_cli_{position}"), or a single {"name",
// "arguments"} or {"name", "parameters"} object (id "call_cli_0"). Nothing
// for any other text.
std::optional<messages::Message> try_parse_tool_calls(std::string_view reply);

class CliProvider final : public AiProvider {
 public:
  // The model is the program's name when none is configured.
  CliProvider(ai::cli::CliTool tool, std::string model, std::chrono::seconds timeout = ai::cli::kCliTimeout);

  ProviderResult completion(const std::vector<messages::Message>& messages, const std::vector<messages::Tool>& tools,
                            std::stop_token stop) override;
  // "claude:sonnet".
  std::string model_name() const override;

 private:
  std::string model_;
  ai::cli::CliTool tool_;
  std::chrono::seconds timeout_;
};

}  // namespace ravlin::evolve::providers::cli
