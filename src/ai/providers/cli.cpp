#include "ai/providers/cli.hpp"

#include "logging/log.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers::cli {

namespace {

constexpr std::string_view kTarget = "ravlin::ai::providers::cli";

}  // namespace

CliCompletionClient::CliCompletionClient(ai::cli::CliTool tool, std::string model, std::chrono::seconds timeout)
    : model_(std::move(model)), tool_(tool), timeout_(timeout) {}

Result<CompletionReply> CliCompletionClient::completion(const CompletionRequest& request, std::stop_token stop) const {
  return run(request.system_prompt, request, stop);
}

Result<CompletionReply> CliCompletionClient::json_completion(const CompletionRequest& request,
                                                             std::stop_token stop) const {
  return run(request.system_prompt + "\n\nIMPORTANT: Respond with valid JSON only. No markdown, no code fences.",
             request, stop);
}

Result<CompletionReply> CliCompletionClient::run(const std::string& system_prompt, const CompletionRequest& request,
                                                 std::stop_token stop) const {
  const std::string prompt = system_prompt + "\n\n" + request.user_prompt;
  logging::debug(kTarget, "CLI completion via {} [id: {}]", ai::cli::display_name(tool_), request.request_id);
  const auto args = TRY(ai::cli::program_arguments(tool_, model_));
  const std::string out = TRY(ai::cli::run_cli_process(ai::cli::program_name(tool_), args, prompt, timeout_, stop));
  if (tool_ != ai::cli::CliTool::Claude) return CompletionReply{std::string(utils::trim_unicode(out)), {}, {}};

  auto parsed = wire::parse(utils::trim_unicode(out));
  if (!parsed) {
    const std::string start = out.substr(0, utils::floor_char_boundary(out, 200));
    return fail("Failed to parse Claude CLI JSON: {} \u2014 starts with: {}", parsed.error().message(), start);
  }
  const wire::Value& json = *parsed;
  const auto result = json.is_object() ? json.find("result") : json.end();
  const bool has_text = json.is_object() && result != json.end() && result->is_string();
  if (json.is_object() && json.contains("is_error") && json["is_error"] == true) {
    return fail("Claude CLI returned error: {}", has_text ? result->get<std::string>() : std::string("unknown error"));
  }
  if (!has_text) return fail("Claude CLI JSON missing 'result' field");
  return CompletionReply{result->get<std::string>(), {}, {}};
}

}  // namespace ravlin::ai::providers::cli
