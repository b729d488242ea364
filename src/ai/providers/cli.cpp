/*
 * Runs a command-line program as a chat model, for agent turns and for summaries. An agent turn is
 * flattened by render_transcript, passed to run, and the output is searched for tool calls, first
 * as a whole and then line by line; a summary joins two prompts and returns the text as it is.
 * Claude's output is first unwrapped from its JSON answer by read_claude_answer, while the other
 * programs' output is just trimmed. The object keeps nothing between calls, so the whole
 * conversation has to be passed in each time.
 */
#include "ai/providers/cli.hpp"

#include "logging/log.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers::cli {

using messages::Message;
using messages::Tool;
using messages::ToolCall;

namespace {

constexpr std::string_view kTarget = "ravlin::ai::providers::cli";

std::string tool_section(const std::vector<Tool>& tools) {
  std::string out = "\n# Available Tools\n\n";
  for (const auto& tool : tools) {
    out += "## " + tool.name + "\n";
    out += tool.description + "\n";
    out += "Parameters: " + wire::dump(tool.parameters, wire::Style::Pretty) + "\n\n";
  }
  out += kToolCallInstructions;
  return out;
}

// Earlier calls are written back in the shape kToolCallInstructions asks for, so the history
// agrees with the instructions. Call ids are left out, and arguments that do not parse as JSON
// become an empty object.
std::string tool_call_json(const std::vector<ToolCall>& calls) {
  wire::Value list = wire::Value::array();
  for (const auto& call : calls) {
    auto arguments = wire::parse(call.arguments);
    list.push_back(
        wire::Value{{"arguments", arguments ? std::move(*arguments) : wire::Value::object()}, {"name", call.name}});
  }
  return wire::dump(wire::Value{{"tool_calls", std::move(list)}});
}

std::string call_id(std::size_t n) { return "call_cli_" + std::to_string(n); }

// What claude answers: a JSON object saying whether it failed and, as a
// text, its result.
struct ClaudeAnswer {
  bool is_error = false;
  std::optional<std::string> result;
};

// The trimmed output read as claude's answer; the error is the parser's.
Result<ClaudeAnswer> read_claude_answer(std::string_view output) {
  const wire::Value json = TRY(wire::parse(utils::trim_unicode(output)));
  ClaudeAnswer answer;
  // JSON that is no object gives an answer with neither error nor result; each caller decides what
  // a missing result means.
  if (!json.is_object()) return answer;
  // A result that is not a string, such as null, counts as missing.
  if (auto result = json.find("result"); result != json.end() && result->is_string()) {
    answer.result = result->get<std::string>();
  }
  answer.is_error = json.contains("is_error") && json["is_error"] == true;
  return answer;
}

}  // namespace

// The tools are described only within a system message, so a caller that passes tools must pass
// one too. Several system messages repeat the section in each.
std::string render_transcript(const std::vector<Message>& messages, const std::vector<Tool>& tools) {
  std::string out;
  for (const auto& message : messages) {
    if (const auto* system = message.get_if<Message::System>()) {
      out += system->content;
      if (!tools.empty()) out += tool_section(tools);
      out += "\n";
    } else if (const auto* user = message.get_if<Message::User>()) {
      out += "[User]\n" + user->content + "\n\n";
    } else if (const auto* assistant = message.get_if<Message::Assistant>()) {
      out += "[Assistant]\n";
      if (assistant->content) out += *assistant->content + "\n";
      if (assistant->tool_calls) out += tool_call_json(*assistant->tool_calls) + "\n";
      out += "\n";
    } else if (const auto* tool = message.get_if<Message::Tool>()) {
      out += "[Tool Result]\n" + tool->content + "\n\n";
    }
  }
  return out;
}

std::optional<Message> try_parse_tool_calls(std::string_view reply) {
  auto parsed = wire::parse(utils::trim_unicode(reply));
  // The whole trimmed text must be one JSON object; prose before or after it makes the parse fail,
  // and the text is then no tool call.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const wire::Value& object = *parsed;

  if (auto list = object.find("tool_calls"); list != object.end() && list->is_array()) {
    std::vector<ToolCall> calls;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const wire::Value& element = (*list)[i];
      // Malformed elements are skipped but still use up their position: a list of a valid call, a
      // number and a valid call gives the ids call_cli_0 and call_cli_2.
      if (!element.is_object()) continue;
      auto name = element.find("name");
      if (name == element.end() || !name->is_string()) continue;
      auto arguments = element.find("arguments");
      calls.push_back(ToolCall{call_id(i), name->get<std::string>(),
                               arguments == element.end() ? std::string("{}") : wire::dump(*arguments)});
    }
    // A list without one usable call does not end the search; the object is still tried as a
    // single call below.
    if (!calls.empty()) return Message::assistant(std::nullopt, std::move(calls));
  }

  auto name = object.find("name");
  // A name alone is not enough: {"name": "x"} without arguments or parameters stays ordinary text.
  // When both are present, arguments wins.
  if (name == object.end() || !name->is_string()) return std::nullopt;
  const std::string tool = name->get<std::string>();
  if (auto arguments = object.find("arguments"); arguments != object.end()) {
    logging::warn(kTarget, "CLI model returned single-object tool call ({}), converting", tool);
    return Message::assistant(std::nullopt, std::vector<ToolCall>{{call_id(0), tool, wire::dump(*arguments)}});
  }
  if (auto parameters = object.find("parameters"); parameters != object.end()) {
    logging::warn(kTarget, "CLI model returned parameters-style tool call ({}), converting", tool);
    return Message::assistant(std::nullopt, std::vector<ToolCall>{{call_id(0), tool, wire::dump(*parameters)}});
  }
  return std::nullopt;
}

CliProvider::CliProvider(ai::cli::CliTool tool, std::string model, std::chrono::seconds timeout)
    : model_(std::move(model)), tool_(tool), timeout_(timeout) {}

std::string CliProvider::model_name() const { return std::string(ai::cli::program_name(tool_)) + ":" + model_; }

Result<std::string> CliProvider::run(std::string_view prompt, std::stop_token stop) const {
  // The arguments are worked out first, so an error there returns before the program is run.
  const auto args = TRY(ai::cli::program_arguments(tool_, model_));
  return ai::cli::run_cli_process(ai::cli::program_name(tool_), args, prompt, timeout_, stop);
}

ProviderResult CliProvider::completion(const std::vector<Message>& messages, const std::vector<Tool>& tools,
                                       std::stop_token stop) {
  const std::string transcript = render_transcript(messages, tools);
  logging::debug(kTarget, "CLI evolve via {} ({} bytes prompt)", ai::cli::display_name(tool_), transcript.size());
  auto out = run(transcript, stop);
  if (!out) return std::unexpected(std::move(out.error()));

  std::string reply;
  if (tool_ == ai::cli::CliTool::Claude) {
    auto answer = read_claude_answer(*out);
    if (!answer) {
      return fail(rephrased(answer.error(), "Failed to parse Claude CLI JSON: {}", answer.error().message()));
    }
    if (answer->is_error) {
      return fail("Claude CLI error: {}", answer->result.value_or("unknown error"));
    }
    // Without a result the agent gets an empty reply, where summary_call reports an error.
    reply = answer->result.value_or("");
  } else {
    reply = std::string(utils::trim_unicode(*out));
  }

  // The reply is tried whole before it is split, because a JSON object printed over several lines
  // would not parse line by line.
  if (auto calls = try_parse_tool_calls(reply)) return ProviderResponse{std::move(*calls), std::nullopt};

  std::vector<ToolCall> calls;
  std::vector<std::string> text_lines;
  for (std::string_view line : utils::lines(reply, utils::CarriageReturn::BeforeLineFeed)) {
    line = utils::trim_unicode(line);
    if (line.empty()) continue;
    if (auto found = try_parse_tool_calls(line)) {
      // Both dereferences hold because try_parse_tool_calls returns nothing but assistant messages
      // that carry a call list.
      for (auto& call : *std::get<Message::Assistant>(found->value).tool_calls) calls.push_back(std::move(call));
    } else {
      text_lines.emplace_back(line);
    }
  }
  if (!calls.empty()) {
    // Ids were counted from 0 on each line, so two lines with one call each both hold call_cli_0;
    // renumbering makes them call_cli_0 and call_cli_1.
    for (std::size_t i = 0; i < calls.size(); ++i) calls[i].id = call_id(i);
    std::optional<std::string> content;
    for (const auto& line : text_lines) content = content ? *content + "\n" + line : line;
    logging::debug(kTarget, "Parsed {} tool call(s) from multi-line CLI response", calls.size());
    return ProviderResponse{Message::assistant(std::move(content), std::move(calls)), std::nullopt};
  }
  // With no call found the reply is returned unsplit, blank lines and indentation included; an
  // empty one becomes a message without content.
  return ProviderResponse{Message::assistant(reply.empty() ? std::nullopt : std::optional(reply)), std::nullopt};
}

Result<CompletionReply> CliProvider::completion(const CompletionRequest& request, std::stop_token stop) const {
  return summary_call(request.system_prompt, request, stop);
}

Result<CompletionReply> CliProvider::json_completion(const CompletionRequest& request, std::stop_token stop) const {
  return summary_call(
      request.system_prompt + "\n\nIMPORTANT: Respond with valid JSON only. No markdown, no code fences.", request,
      stop);
}

Result<CompletionReply> CliProvider::summary_call(const std::string& system_prompt, const CompletionRequest& request,
                                                  std::stop_token stop) const {
  logging::debug(kTarget, "CLI completion via {} [id: {}]", ai::cli::display_name(tool_), request.request_id);
  const std::string out = TRY(run(system_prompt + "\n\n" + request.user_prompt, stop));
  if (tool_ != ai::cli::CliTool::Claude) return CompletionReply{std::string(utils::trim_unicode(out)), {}, {}};

  auto answer = read_claude_answer(out);
  if (!answer) {
    // The excerpt ends at a character boundary at or before byte 200, so a multi-byte character
    // lying across that point is left out rather than cut in half.
    const std::string start = out.substr(0, utils::floor_char_boundary(out, 200));
    return fail(rephrased(answer.error(), "Failed to parse Claude CLI JSON: {} \u2014 starts with: {}",
                          answer.error().message(), start));
  }
  // The error flag is checked before the result is required, since a failed answer carries its
  // error text in the result or has none at all.
  if (answer->is_error) return fail("Claude CLI returned error: {}", answer->result.value_or("unknown error"));
  if (!answer->result) return fail("Claude CLI JSON missing 'result' field");
  return CompletionReply{std::move(*answer->result), {}, {}};
}

}  // namespace ravlin::ai::providers::cli
