#pragma once
// The summary side's client of the command-line programs `claude`, `codex`
// and `opencode`: the prompts go in on standard input, the reply is read
// from standard output (claude answers a JSON object with "result").
// Token counts, output limits, context sizes and temperatures do not apply.

#include <chrono>
#include <string>

#include "ai/cli.hpp"
#include "ai/providers/chat_provider.hpp"

namespace ravlin::ai::providers::cli {

class CliCompletionClient final : public ChatCompletionProvider {
 public:
  // The model is the program's name when none is configured (its own
  // default).
  CliCompletionClient(ai::cli::CliTool tool, std::string model, std::chrono::seconds timeout = ai::cli::kCliTimeout);

  const std::string& model() const override { return model_; }
  // "{system}\n\n{user}" on standard input. Errors: those of the run, and for
  // claude "Failed to parse Claude CLI JSON: {} — starts with: {}", "Claude
  // CLI returned error: {}", "Claude CLI JSON missing 'result' field".
  Result<CompletionReply> completion(const CompletionRequest& request, std::stop_token stop) const override;
  // The same, the system prompt asking for JSON only.
  Result<CompletionReply> json_completion(const CompletionRequest& request, std::stop_token stop) const override;

  ai::cli::CliTool tool() const { return tool_; }

 private:
  Result<CompletionReply> run(const std::string& system_prompt, const CompletionRequest& request,
                              std::stop_token stop) const;

  std::string model_;
  ai::cli::CliTool tool_;
  std::chrono::seconds timeout_;
};

}  // namespace ravlin::ai::providers::cli
