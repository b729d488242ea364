/*
 * Takes each call of a response through parsing, argument sanitising, the repeat check, execution,
 * recording and a report by result kind, then lets process_tool_result decide whether the walk
 * goes on. Unreadable arguments, repeats and failures leave that path early: they write their own
 * answer and the next call follows. A question is answered inside ask_user instead. What the steps
 * share lives in RunState (the conversation, the evolution record, the repeat map, the build and
 * completion state), so a call sees what earlier calls of the same response changed.
 */
#include "evolve/agent/tool_pass.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "evolve/agent/log_text.hpp"
#include "evolve/agent/tool_calls.hpp"
#include "evolve/tools/tool_table.hpp"
#include "logging/log.hpp"
#include "types/emit.hpp"
#include "types/evolve_event.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::agent::tool_pass {

namespace {

constexpr std::string_view kTarget = "ravlin::evolve";

namespace ev = types::evolve_event;
using ai::messages::Message;
using tools::ToolResult;

void emit(const RunState& state, shared_types::EvolveEvent event) {
  types::emit_evolve_event(state.app, std::move(event));
}

// Answers the call with a text.
void answer(RunState& state, const ai::messages::ToolCall& call, std::string text,
            std::optional<std::string> key = {}) {
  state.conversation.push_back(tool_calls::store_tool_result(Message::tool(call.id, std::move(text)), call.name,
                                                             state.iteration, std::move(key)));
}

// Gives an empty string when the arguments are no object, lack the member or hold something other
// than a string there, so a caller can report the value without checking first.
std::string text_argument(const wire::Value& args, std::string_view name) {
  if (!args.is_object()) return {};
  auto it = args.find(std::string(name));
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Waits for the user's answer to an `ask_user` question; false when the run
// was cancelled meanwhile.
bool ask_user(RunState& state, const ai::messages::ToolCall& call, const ToolResult::Question& question) {
  // Opened before the event goes out, so that even an immediate reply finds a pending question to
  // meet.
  session_control::PendingQuestion pending = state.control->open_question();
  emit(state, ev::question(state.run, state.iteration, question.question, question.choices,
                           shared_types::QuestionKind::Agent));
  logging::info(kTarget, "⏳ Waiting for user response to: {}", log_text(question.question));
  const session_control::QuestionResponse response = pending.wait(state.control->cancel_token());
  std::string reply;
  switch (response.end) {
    case session_control::QuestionResponse::End::Cancelled:
      logging::warn(kTarget, "Evolution cancelled while waiting for question response");
      // The call gets no answer and no answered event here; the caller ends the whole pass on
      // false.
      return false;
    case session_control::QuestionResponse::End::Closed:
      logging::warn(kTarget, "Question response channel closed");
      // A closed channel does not end the run: this fixed text takes the place of the reply and
      // goes through the same event and answer as a real one.
      reply = "No response provided.";
      break;
    case session_control::QuestionResponse::End::Answered:
      reply = response.answer;
      break;
  }
  logging::info(kTarget, "📨 User answered: {}", log_text(reply));
  emit(state, ev::answered(state.run, state.iteration, reply));
  answer(state, call, fmt::format("User response: {}", reply));
  return true;
}

bool offered(const RunState& state, std::string_view name) {
  return std::any_of(state.tools.begin(), state.tools.end(),
                     [&](const ai::messages::Tool& t) { return t.name == name; });
}

// The call's argument text as JSON. Blank text is no arguments, as some
// servers send it for a tool without parameters.
Result<wire::Value> parse_arguments(std::string_view text) {
  // Empty text is not a JSON document, so without this line such a call would be refused as
  // unreadable.
  if (utils::trim_unicode(text).empty()) return wire::Value::object();
  return wire::parse(text);
}

// A call whose arguments are not JSON is not run: the model learns where its
// text stopped being JSON (an empty object in their place would get the
// tool's complaint about a missing argument, or look like a repeat).
void refuse_unreadable_arguments(RunState& state, const ai::messages::ToolCall& call, const Error& error) {
  const std::string message = fmt::format("the arguments are not valid JSON: {}", error.message());
  logging::info(kTarget, "  → {} | args: (not valid JSON)", call.name);
  // Nothing could be parsed, so the event carries an empty object and an empty summary; the
  // unparsed argument text itself is not put into the event, the log line or the record.
  emit(state, ev::tool_call(state.run, state.iteration, call.name,
                            tools::tool_call_summary(call.name, wire::Value::object()), wire::Value::object(), ""));
  logging::error(kTarget, "❌ Tool {} failed: the arguments are not valid JSON: {}", call.name, error);
  emit(state, ev::error(state.run, state.iteration, fmt::format("Tool {} failed", call.name), message));
  evolution::add_tool_call(state.evolution, state.run, state.iteration, call.name, "", "ERROR: " + message, false);
  answer(state, call,
         fmt::format("Error: the arguments of this {} call are not valid JSON ({}), so the tool did not run. Call it "
                     "again with its arguments as one JSON object.",
                     call.name, error.message()));
}

}  // namespace

PassOutcome run_tool_calls(RunState& state, const std::vector<ai::messages::ToolCall>& calls) {
  // The environment below keeps a pointer to this sink, and the sink refers to state, so it has to
  // stay alive until the last call of the pass has run.
  const tools::OutputSink build_output = [&state](std::string_view chunk) {
    emit(state, ev::build_output(state.run, state.iteration, chunk));
  };
  const tools::ToolEnvironment environment{
      .repository_root = state.repository_root,
      .config_dir = state.config_dir,
      .host_attr = state.host_attr,
      .checker = state.checker ? &*state.checker : nullptr,
      .output = &build_output,
      .auto_format = state.auto_format,
      .cancel = state.control->cancel_token(),
      .app = &state.app,
  };

  for (const ai::messages::ToolCall& call : calls) {
    auto parsed = parse_arguments(call.arguments);
    if (!parsed) {
      refuse_unreadable_arguments(state, call, parsed.error());
      // Only this call is given up. It has not reached the repeat map, so a corrected call is not
      // mistaken for a repeat.
      continue;
    }
    const wire::Value sanitized = tool_calls::sanitize_tool_args(call.name, *parsed);
    const std::string summary = tool_calls::summarize_args(sanitized);
    logging::info(kTarget, "  → {} | args: {}", call.name, log_text(summary));
    emit(state, ev::tool_call(state.run, state.iteration, call.name, tools::tool_call_summary(call.name, sanitized),
                              sanitized, summary));

    if (const auto key = tool_calls::repeat_call_key(call.name, sanitized)) {
      const auto seen = state.repeat_map.find(*key);
      if (seen != state.repeat_map.end()) {
        // The iterations are unsigned, so a stored value above the current one would wrap to a
        // huge distance; it counts as 0 instead. With a call noted at iteration 3, the same call
        // at 13 has distance 10 and is skipped, while at 14 the distance is 11 and it runs again.
        // Two identical calls in one response have distance 0.
        const std::uint64_t since = state.iteration > seen->second ? state.iteration - seen->second : 0;
        if (since < kRepeatWindow) {
          logging::info(kTarget, "  ↩ {} repeated with identical arguments — nudging instead of re-executing",
                        call.name);
          evolution::add_tool_call(state.evolution, state.run, state.iteration, call.name, summary,
                                   "repeated identical call skipped", false);
          answer(state, call,
                 fmt::format("You already called {} with exactly these arguments and nothing has changed since, so "
                             "repeating it cannot surface new information. Commit to a next step now: make an edit if "
                             "you know what to change, run build_check to validate edits you have made, or — if the "
                             "request is ambiguous or cannot be fulfilled from this configuration — stop calling tools "
                             "and reply conversationally to the user instead of exploring further.",
                             call.name));
          // The stored iteration is left as it was, so repeated nudges do not push the end of the
          // window further away.
          continue;
        }
      }
      // Noted before the tool runs, so a read-only call that then fails counts as made too. Once
      // the window has passed, this overwrites the old iteration and a new window starts.
      state.repeat_map[*key] = state.iteration;
    }

    // A tool the run withholds is unknown to this model: it was never offered
    // (and `ask_user` would wait for an answer nobody can give).
    auto executed = offered(state, call.name) ? tools::execute_tool(environment, call.name, sanitized)
                                              : Result<ToolResult>(fail(tools::unknown_tool(call.name)));
    // A failure leaves the loop body before note_result and process_tool_result, so it neither
    // marks the run as edited nor clears the repeat map, and the following call still gets its
    // turn.
    if (!executed) {
      const std::string& message = executed.error().message();
      logging::error(kTarget, "❌ Tool {} failed: {}", call.name, executed.error());
      emit(state, ev::error(state.run, state.iteration, fmt::format("Tool {} failed", call.name), message));
      evolution::add_tool_call(state.evolution, state.run, state.iteration, call.name, summary, "ERROR: " + message,
                               false);
      // The payload type, not the message text, picks the answer: for an unknown name the model
      // needs the list of names it may use, since another try with the same name would fail again.
      if (executed.error().payload<tools::UnknownTool>() != nullptr) {
        answer(state, call,
               fmt::format("Unknown tool '{}'. Retry with one of the allowed tools only: {}. Do not invent tool names "
                           "and do not place tool invocations in assistant content.",
                           call.name, state.allowed_tool_names));
      } else {
        answer(state, call, fmt::format("Error: {}. Please try a different approach.", message));
      }
      continue;
    }

    const ToolResult& result = *executed;
    const auto [result_summary, success] = tool_calls::summarize_result(result);
    evolution::add_tool_call(state.evolution, state.run, state.iteration, call.name, summary, result_summary, success);
    std::optional<std::string> key;
    // Must come after this call's key was stored and before the next call is looked at: when one
    // response reads a file, edits it and reads it again, the edit empties the map and the second
    // read really runs.
    tool_calls::note_result(call.name, state.edit_made, state.repeat_map);

    if (const auto* text = result.get_if<ToolResult::Text>()) {
      (void)text;
      // The reading event needs a string path; a range given by either line bound leaves the key
      // empty, so an answer holding part of a file is not stored under the key of the whole file.
      if (tools::tool_traits(call.name).reads_file && sanitized.is_object()) {
        auto path = sanitized.find("path");
        if (path != sanitized.end() && path->is_string()) {
          emit(state, ev::reading(state.run, state.iteration, path->get<std::string>()));
          if (!sanitized.contains("line_start") && !sanitized.contains("line_end")) key = path->get<std::string>();
        }
      }
    } else if (const auto* finished = result.get_if<ToolResult::Done>()) {
      // Only logged here; whether the run may finish is decided by process_tool_result below.
      logging::info(kTarget, "Agent signalled done: {}", log_text(finished->summary));
    } else if (const auto* edit = result.get_if<ToolResult::FileEdit>()) {
      emit(state, ev::editing(state.run, state.iteration, edit->edit.path));
    } else if (const auto* build = result.get_if<ToolResult::BuildCheck>()) {
      state.build_ran = true;
      // The key is built from the iteration alone, so two build checks in one response share it,
      // for example "build_check_7".
      key = fmt::format("build_check_{}", state.iteration);
      // The counter is handed to process_tool_result only further down, so the attempt being
      // reported is the stored count plus one: with 2 stored, the event says 3.
      const std::uint64_t attempt = state.build_attempts + 1;
      if (build->passed) {
        emit(state, ev::build_pass(state.run, state.iteration, attempt));
      } else {
        // Takes the first text that is not empty, in the order stderr, stdout, message, so a build
        // that printed nothing still reports its message.
        const std::string& output = !build->stderr_text.empty()   ? build->stderr_text
                                    : !build->stdout_text.empty() ? build->stdout_text
                                                                  : build->message;
        emit(state, ev::build_fail(state.run, state.iteration, attempt, output));
      }
    } else if (const auto* think = result.get_if<ToolResult::Think>()) {
      key = fmt::format("think_{}", state.iteration);
      emit(state, ev::thinking(state.run, state.iteration, think->category, think->thought));
    } else if (const auto* semantic = result.get_if<ToolResult::SemanticEdit>()) {
      emit(state, ev::editing_semantic(state.run, state.iteration, semantic->edit));
    } else if (const auto* secret = result.get_if<ToolResult::Secret>()) {
      emit(state, ev::editing(state.run, state.iteration, fmt::format("secrets/{}.yaml", secret->secret.name)));
    } else if (const auto* found = result.get_if<ToolResult::PackageList>()) {
      std::vector<std::string> names;
      for (const auto& package : found->packages) names.push_back(package.name);
      emit(state, ev::search_packages(state.run, state.iteration, text_argument(sanitized, "query"), names));
    } else if (const auto* question = result.get_if<ToolResult::Question>()) {
      // ask_user has already stored the answer, and process_tool_result must not see a question,
      // so this branch goes straight to the next call. The call itself was recorded above, before
      // the wait, and stays on the record even when the run is cancelled.
      if (!ask_user(state, call, *question)) return PassOutcome::Cancelled;
      continue;
    }

    auto processed = tool_calls::process_tool_result(call.id, result, state.evolution, state.done, state.build_attempts,
                                                     state.limits.max_build_attempts, state.run, state.iteration);
    // Stored before the outcome is looked at, so an accepted or refused `done` has its answer in
    // the conversation as well.
    state.conversation.push_back(
        tool_calls::store_tool_result(std::move(processed.message), call.name, state.iteration, std::move(key)));
    if (processed.outcome == tool_calls::Outcome::Complete) return PassOutcome::Complete;
    // Calls after a refused `done` are neither run nor answered here, and the caller gets the same
    // value as for a pass that went through to its end.
    if (processed.outcome == tool_calls::Outcome::RejectedCompletion) return PassOutcome::Handled;
  }
  // An empty list of calls also ends here, with nothing added to the conversation.
  return PassOutcome::Handled;
}

}  // namespace ravlin::evolve::agent::tool_pass
