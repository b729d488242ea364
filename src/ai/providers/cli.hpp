#pragma once
// The provider of the command-line programs `claude`, `codex` and
// `opencode`: each call runs the program once with the prompt on its
// standard input and reads its standard output (claude answers a JSON
// object with "result"). No streaming, no token counts; output limits,
// context sizes and temperatures do not apply.
//
// The programs have no tool interface of their own here: for the agent the
// conversation and the tools are rendered into one text transcript that
// asks for tool calls as a JSON object, and tool calls are read back out of
// the text reply. A summary sends "{system}\n\n{user}".

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ai/cli.hpp"
#include "ai/providers/provider.hpp"

namespace ravlin::ai::providers::cli {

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

// The prompt of one agent call: every message in order ("[User]",
// "[Assistant]", "[Tool Result]" sections), the tool section inside each
// system message.
std::string render_transcript(const std::vector<messages::Message>& messages, const std::vector<messages::Tool>& tools);

// Tool calls in a reply that is one JSON value: {"tool_calls": [{"name",
// "arguments"}...]} (ids "call_cli_{position}"), or a single {"name",
// "arguments"} or {"name", "parameters"} object (id "call_cli_0"). Nothing
// for any other text.
std::optional<messages::Message> try_parse_tool_calls(std::string_view reply);

class CliProvider final : public ChatProvider {
 public:
  // The model is the program's name when none is configured (its own
  // default).
  CliProvider(ai::cli::CliTool tool, std::string model, std::chrono::seconds timeout = ai::cli::kCliTimeout);

  // Errors (Other): those of the run, "Failed to parse Claude CLI JSON: {}",
  // "Claude CLI error: {}".
  ProviderResult completion(const std::vector<messages::Message>& messages, const std::vector<messages::Tool>& tools,
                            std::stop_token stop) override;
  // "claude:sonnet".
  std::string model_name() const override;

  const std::string& model() const override { return model_; }
  // Errors: those of the run, and for claude "Failed to parse Claude CLI
  // JSON: {} — starts with: {}", "Claude CLI returned error: {}", "Claude CLI
  // JSON missing 'result' field".
  Result<CompletionReply> completion(const CompletionRequest& request, std::stop_token stop) const override;
  // The same, the system prompt asking for JSON only.
  Result<CompletionReply> json_completion(const CompletionRequest& request, std::stop_token stop) const override;

  ai::cli::CliTool tool() const { return tool_; }

 private:
  // The program's standard output for the prompt.
  Result<std::string> run(std::string_view prompt, std::stop_token stop) const;
  Result<CompletionReply> summary_call(const std::string& system_prompt, const CompletionRequest& request,
                                       std::stop_token stop) const;

  std::string model_;
  ai::cli::CliTool tool_;
  std::chrono::seconds timeout_;
};

}  // namespace ravlin::ai::providers::cli
