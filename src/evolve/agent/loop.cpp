/*
 * Runs one evolution from the user's request to its final record: it calls the model, runs the
 * tools the model asks for, and repeats. generate_evolution gathers provider, settings, tools and
 * the opening conversation into a RunState, which the helpers read and change while iterate drives
 * the cycle. Each pass checks for cancellation, sets the output budget, calls the model, adds up
 * tokens, appends the reply, runs its tool calls and then tests the limits. Completed runs and
 * limit stops leave through finish, which saves and reports them; budget, provider and
 * cancellation errors carry the progress made so far.
 */
#include "evolve/agent/loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ai/log_files.hpp"
#include "env/config.hpp"
#include "evolve/agent/api_error_log.hpp"
#include "evolve/agent/config_dir_context.hpp"
#include "evolve/agent/context_budget.hpp"
#include "evolve/agent/limits.hpp"
#include "evolve/agent/log_text.hpp"
#include "evolve/agent/prompt.hpp"
#include "evolve/agent/retention.hpp"
#include "evolve/agent/run_state.hpp"
#include "evolve/agent/tool_pass.hpp"
#include "evolve/agent_utils.hpp"
#include "evolve/delta_stream.hpp"
#include "evolve/tools/tool_table.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "state/agent_limits.hpp"
#include "state/ui_prefs.hpp"
#include "statistics/statistics.hpp"
#include "storage/legacy_kv.hpp"
#include "types/delta_batcher.hpp"
#include "types/emit.hpp"
#include "types/evolve_event.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::evolve::agent::loop {

namespace {

namespace fs = std::filesystem;
namespace ev = types::evolve_event;
using ai::messages::Message;
using ai::providers::ProviderError;
using limits::Decision;
using limits::EvolutionLimitKind;
using shared_types::EvolutionState;

constexpr std::string_view kTarget = "ravlin::evolve";
// The key under which finish stores the whole evolution record as text.
constexpr std::string_view kMetadataKey = "evolveMetadata";

// The character takes three bytes in UTF-8, so the line is built by appending a string 64 times
// and not by repeating a char.
std::string banner() {
  std::string line;
  for (int i = 0; i < 64; ++i) line += "═";
  return line;
}

void emit(const RunState& state, shared_types::EvolveEvent event) {
  types::emit_evolve_event(state.app, std::move(event));
}

// Holds large values at the maximum where a bare cast would wrap: 4,294,967,296 becomes
// 4,294,967,295 and not 0.
std::uint32_t clamp_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// A failure to write the statistics is only logged, so it can't replace the error the run is
// ending with.
void record_failure(const RunState& state) {
  if (auto recorded = statistics::record_evolution_failure(state.app, clamp_u32(state.iteration)); !recorded) {
    logging::warn(kTarget, "Failed to record evolution failure stats: {}", recorded.error());
  }
}

// The counters of the run as it ends with a failure.
evolution::EvolutionProgress failed_progress(RunState& state) {
  // During the run the counters live in RunState. They are copied into the record first, because
  // the progress is built from the record.
  state.evolution.state = EvolutionState::Failed;
  state.evolution.iterations = state.iteration;
  state.evolution.build_attempts = state.build_attempts;
  state.evolution.total_tokens = state.total_tokens;
  return evolution::failed_progress(state.evolution);
}

// Ends the run with the error that carries its progress.
std::unexpected<Error> run_error(RunState& state, std::string message) {
  return std::unexpected(evolution::EvolutionRunError{std::move(message), failed_progress(state)}.into_error());
}

// Ends the run with `cause`, whose message the user reads; the chain keeps
// where it began, and the progress travels with it.
std::unexpected<Error> run_error(RunState& state, Error cause) {
  // The payload is built first, while the message can still be read; the next statement moves
  // `cause` away.
  evolution::EvolutionRunError run{cause.message(), failed_progress(state)};
  return std::unexpected(std::move(cause).with_payload(std::move(run)));
}

// Ends the run the user cancelled.
std::unexpected<Error> cancelled(RunState& state) {
  std::unexpected<Error> error = run_error(state, std::string(kCancelledMessage));
  // Lets a caller recognise a cancellation by the payload's type and not by its message text.
  error.error().with_payload(Cancelled{});
  return error;
}

// The user cancelled at the start of an iteration or during a model call.
std::unexpected<Error> cancelled_with_event(RunState& state, std::string_view log_line) {
  logging::warn(kTarget, "{}", log_line);
  state.evolution.state = EvolutionState::Failed;
  // This path sends the error event and counts the run as a failure. Cancellations during a limit
  // question or a tool pass go straight to cancelled() and do neither here.
  emit(state, ev::error(state.run, state.iteration, kCancelledMessage, kCancelledMessage));
  record_failure(state);
  return cancelled(state);
}

// The provider takes plain messages, so the retention and iteration fields of each entry are
// dropped; the order is kept.
std::vector<Message> messages_of(const std::vector<EvolutionMessage>& entries) {
  std::vector<Message> out;
  out.reserve(entries.size());
  for (const EvolutionMessage& entry : entries) out.push_back(entry.message);
  return out;
}

// One model call, streamed when the run streams and the provider can.
ai::providers::ProviderResult call_provider(RunState& state, const std::vector<Message>& active,
                                            types::DeltaBatcher& batcher, bool& streaming_rejected) {
  const std::stop_token stop = state.control->cancel_token();
  // On this path the batcher receives no text, and the reply arrives whole in the result.
  if (!state.streaming || !state.provider->supports_streaming()) {
    return state.provider->completion(active, state.tools, stop);
  }
  // The sink holds the caller's batcher by reference and lives only for this call. An absent delta
  // means that the text gathered so far no longer counts, so the batcher is reset.
  DeltaStream sink(
      [&batcher](std::optional<std::string> delta) {
        if (delta) {
          batcher.push(*delta);
        } else {
          batcher.reset();
        }
      },
      tools::tool_action_label);
  auto result = state.provider->completion_streaming(active, state.tools, sink, stop);
  // The request is repeated only when the endpoint refused streaming itself, no text has arrived
  // and the user has not cancelled. After partial text a second call could show the user the same
  // reply twice, and after a cancel it would start work nobody wants.
  if (!result && result.error().payload<ProviderError::StreamingUnsupported>() != nullptr && !batcher.received_text() &&
      !state.control->is_cancelled()) {
    logging::warn(kTarget, "Endpoint rejected the streaming request ({}); retrying without streaming",
                  ProviderError::user_message(result.error()));
    // Reported to the caller, which turns streaming off for the later iterations; otherwise each
    // of them would begin with another refused request.
    streaming_rejected = true;
    return state.provider->completion(active, state.tools, stop);
  }
  return result;
}

// The outcome of a limit test.
enum class LimitOutcome { Continue, Stopped, Cancelled };

LimitOutcome ask(RunState& state, EvolutionLimitKind kind, std::uint64_t value) {
  switch (limits::ask_to_continue_after_limit(state.app, state.run, state.iteration, kind, value, state.ask_allowed)) {
    case Decision::Continue:
      return LimitOutcome::Continue;
    case Decision::Stop:
      // The record already holds its summary and its state when Stopped is returned, so the caller
      // only has to call finish. A cancel leaves the record alone, and cancelled() fills it in.
      limits::finish_after_limit_stop(state.app, state.evolution, state.run, state.iteration, kind, value);
      return LimitOutcome::Stopped;
    case Decision::Cancelled:
      return LimitOutcome::Cancelled;
  }
  return LimitOutcome::Stopped;
}

// The four limits tested after the tool calls of a response, in order.
LimitOutcome test_limits(RunState& state) {
  // A reference, so that the extensions below change the run's own limits and carry over to later
  // iterations.
  auto& l = state.limits;
  if (!state.edit_made && !state.build_ran && state.iteration >= l.no_progress_iteration) {
    logging::warn(kTarget, "⚠️ No edit or build_check by iteration {} - asking whether to continue",
                  l.no_progress_iteration);
    if (auto outcome = ask(state, EvolutionLimitKind::NoProgress, state.iteration); outcome != LimitOutcome::Continue) {
      return outcome;
    }
    // Extended before the next test reads the iteration limit. With both limits at 1, a yes at
    // iteration 1 raises both to 2, so the user is asked once and not twice.
    l.extend_no_progress();
    logging::info(kTarget, "Extending no-progress limit to iteration {} and max iterations to {}",
                  l.no_progress_iteration, l.max_iterations);
  }
  if (state.iteration >= l.max_iterations) {
    logging::warn(kTarget, "⚠️ Evolution reached maximum iterations ({}) - asking whether to continue",
                  l.max_iterations);
    if (auto outcome = ask(state, EvolutionLimitKind::MaxIterations, state.iteration);
        outcome != LimitOutcome::Continue) {
      return outcome;
    }
    // May raise the build limit as well, and the build test below then sees the new value: at 5
    // attempts of 5 the limit is already 10 and no second question follows.
    const bool builds_too = l.extend_iterations(state.build_attempts);
    logging::info(kTarget, "Extending max iterations to {}", l.max_iterations);
    if (builds_too) logging::info(kTarget, "Also extending max build attempts to {}", l.max_build_attempts);
  }
  if (state.build_attempts >= l.max_build_attempts) {
    logging::warn(kTarget, "⚠️ Evolution reached maximum build attempts ({}) - asking whether to continue",
                  l.max_build_attempts);
    if (auto outcome = ask(state, EvolutionLimitKind::BuildAttempts, state.build_attempts);
        outcome != LimitOutcome::Continue) {
      return outcome;
    }
    l.extend_build_attempts();
    logging::info(kTarget, "Extending max build attempts to {}", l.max_build_attempts);
  }
  // Asks from the third refusal on, as the count has to exceed 2.
  if (state.done.rejected_done_count > 2) {
    logging::warn(kTarget,
                  "⚠️ Model tried to finish {} times without a verified build - asking whether to continue",
                  state.done.rejected_done_count);
    if (auto outcome = ask(state, EvolutionLimitKind::UnverifiedDone, state.done.rejected_done_count);
        outcome != LimitOutcome::Continue) {
      return outcome;
    }
    // This limit has no step to add. Clearing the count instead means three more refusals must
    // build up before the question returns.
    state.done.rejected_done_count = 0;
    logging::info(kTarget, "Resetting rejected-done streak at user request");
  }
  return LimitOutcome::Continue;
}

// The end of a run that finished (generated, conversational, limitReached).
Result<evolution::Evolution> finish(RunState& state) {
  evolution::Evolution& evolution = state.evolution;
  // The final counters are copied before the record is logged and stored below, so both show the
  // finished totals.
  evolution.iterations = state.iteration;
  evolution.build_attempts = state.build_attempts;
  evolution.total_tokens = state.total_tokens;
  // Rebuilt from the whole conversation and not from the selection that was sent to the model, so
  // the record also keeps entries that retention had left out of a request.
  evolution.messages.clear();
  for (const EvolutionMessage& entry : state.conversation) evolution.messages.push_back(wire::to_value(entry));

  const auto now = state.app.clock().system_now();
  // Chat memory gets one closing assistant entry, which later runs restore as history. A summary
  // is preferred; without one, the newest assistant message with visible text is used. A summary
  // that is present but blank stores nothing and does not fall back to the search.
  if (!evolution.summary) {
    for (auto it = state.conversation.rbegin(); it != state.conversation.rend(); ++it) {
      const auto* assistant = it->message.get_if<Message::Assistant>();
      // Passes over other roles and over assistant messages that are blank or hold only tool
      // calls.
      if (assistant == nullptr || !assistant->content || utils::trim_unicode(*assistant->content).empty()) continue;
      state.memory->append({ai::messages::Role::Assistant, *assistant->content, now});
      logging::debug(kTarget, "[evolve] saved assistant message to session chat memory");
      break;
    }
  } else if (!utils::trim_unicode(*evolution.summary).empty()) {
    state.memory->append({ai::messages::Role::Assistant, *evolution.summary, now});
    logging::debug(kTarget, "[evolve] saved evolution.summary to session chat memory");
  }

  // The system clock can be set back during a run, so a negative difference is shown as zero.
  const std::int64_t elapsed = std::max<std::int64_t>(
      0, static_cast<std::int64_t>(utils::unix_now(state.app.clock())) - state.run.unix_secs);
  logging::info(kTarget, "{}", banner());
  logging::info(kTarget, "EVOLUTION COMPLETE");
  logging::info(kTarget, "{}", banner());
  logging::info(kTarget, "ID: {}", evolution.id);
  logging::info(kTarget, "State: {}", wire::debug_text(evolution.state));
  logging::info(kTarget, "Duration: {}", agent_utils::format_duration_secs(elapsed));
  logging::info(kTarget, "Iterations: {}", evolution.iterations);
  logging::info(kTarget, "Build attempts: {}", evolution.build_attempts);
  logging::info(kTarget, "Total tokens: {}", evolution.total_tokens);
  logging::info(kTarget, "Edits: {}", evolution.edits.size());
  logging::info(kTarget, "Thinking entries: {}", evolution.thinking.size());
  logging::info(kTarget, "Tool calls: {}", evolution.tool_calls.size());
  logging::info(kTarget, "{}", banner());

  // Failing to store the record turns a finished run into an error, while failing to store the
  // statistics below is only logged.
  TRY_VOID(storage::legacy_kv::set_legacy_string(state.app, kMetadataKey, wire::to_text(evolution)));
  if (auto recorded = statistics::record_evolution_success(state.app, clamp_u32(evolution.iterations)); !recorded) {
    logging::warn(kTarget, "Failed to record evolution success stats: {}", recorded.error());
  }
  // `evolution` is a reference, so a plain return would copy the record. The move leaves
  // state.evolution emptied out, so finish has to be the last step to use the state.
  return std::move(evolution);
}

// The loop's iterations; the state has been set up.
Result<evolution::Evolution> iterate(RunState& state) {
  const ai::log_files::LogContext log_context{&state.app.clock(), state.app.folders()};
  for (;;) {
    // Checked before the counter goes up, so a pass that never started is not counted in the
    // reported progress.
    if (state.control->is_cancelled()) return cancelled_with_event(state, "⚠️ Evolution cancelled by user");
    state.iteration += 1;

    // Works out how many output tokens this call may use, given the conversation as it now stands.
    // An error ends the run before a request is sent.
    auto budget = context_budget::ensure_meaningful_completion_budget(
        state.conversation, state.iteration, state.build_ran, state.provider->model_name(), state.max_output_tokens);
    if (!budget) {
      // Copied out now because the error itself is moved into run_error below.
      const std::string message = budget.error().message();
      logging::warn(kTarget, "Stopping evolution: {}", budget.error());
      state.evolution.state = EvolutionState::Failed;
      emit(state, ev::error(state.run, state.iteration, message, message));
      return run_error(state, std::move(budget.error()));
    }
    // The conversation changes with every pass, so the allowance is set again before each call.
    state.provider->set_max_output_tokens(*budget);

    // The entries are kept beside the plain messages because the debug preview is built from them.
    const std::vector<EvolutionMessage> selected = retention::filter_evolution_messages(
        state.conversation, state.iteration, state.build_ran);
    const std::vector<Message> active = messages_of(selected);
    logging::info(kTarget, "{}", banner());
    logging::info(kTarget, "ITERATION {} | active messages={} | build_attempts={}/{}", state.iteration, active.size(),
                  state.build_attempts, state.limits.max_build_attempts);
    logging::info(kTarget, "{}", banner());
    emit(state, ev::iteration(state.run, state.iteration, active.size()));
    // The preview is an argument and would be built even when debug logging is off, so the level
    // is tested first.
    if (logging::enabled(logging::Level::Debug, kTarget)) {
      logging::debug(kTarget, "Sending request to AI provider, preview: {}",
                     log_text(api_error_log::build_preview(selected)));
    }
    emit(state, ev::api_request(state.run, state.iteration));

    bool streaming_rejected = false;
    ai::providers::ProviderResult result;
    {
      // A fresh batcher for each call ties its deltas to this iteration, and the block ends its
      // life before the later events are sent.
      types::DeltaBatcher batcher(state.app, state.run, state.iteration);
      result = call_provider(state, active, batcher, streaming_rejected);
      // Both conditions are needed: a reply that completed although a cancel came in meanwhile is
      // still processed.
      if (!result && state.control->is_cancelled()) {
        // The abandoned call's gathered text is dropped unsent.
        return cancelled_with_event(state, "⚠️ Evolution cancelled by user during provider call");
      }
      // Flushed for success and failure alike, so that text already received reaches the user
      // before the error or response event that follows.
      batcher.flush();
    }
    if (streaming_rejected) {
      logging::info(kTarget, "Provider does not appear to support streaming; disabled for the rest of this run");
      // Cleared before the usage check below, which would otherwise report missing token counts as
      // those of a streamed reply.
      state.streaming = false;
    }

    if (!result) {
      const Error& error = result.error();
      // The event and the returned error use this wording, while the log line and the API error
      // log receive the error itself.
      const std::string user_message = ProviderError::user_message(error);
      logging::error(kTarget, "AI API error:\n{}", error);
      const std::string model = state.provider->model_name();
      api_error_log::log_api_error({error, active, state.evolution.prompt, state.iteration, state.provider_key, model},
                                   log_context);
      emit(state, ev::error(state.run, state.iteration, user_message, error.message()));
      record_failure(state);
      return run_error(state, user_message);
    }
    ai::providers::ProviderResponse response = std::move(*result);

    if (response.usage) {
      const std::uint32_t call_total = response.usage->total_tokens;
      // Added in 64 bits and then held to 32, so a long run can't wrap to a small total and slip
      // under its budget: 4,294,967,000 + 500 is stored as 4,294,967,295.
      const std::uint64_t sum = std::uint64_t{state.total_tokens} + call_total;
      state.total_tokens = clamp_u32(sum);
      logging::info(kTarget, "📊 Tokens | this_call: {} (in={}, out={}) | total_session: {}", call_total,
                    response.usage->prompt_tokens, response.usage->completion_tokens, state.total_tokens);
      emit(state, ev::api_response(state.run, state.iteration, call_total, state.total_tokens,
                                   state.limits.token_budget, state.limits.max_iterations));
    } else if (state.streaming && state.provider->supports_streaming()) {
      logging::warn(kTarget,
                    "Provider returned no token usage for the streamed completion; the session token budget may "
                    "undercount");
    }

    // Tested before the reply joins the conversation. If the run stops here, the reply is neither
    // recorded nor acted on, and none of its tool calls run.
    if (state.total_tokens >= state.limits.token_budget) {
      logging::warn(kTarget, "⚠️ Evolution reached token budget ({}/{}) - asking whether to continue",
                    state.total_tokens, state.limits.token_budget);
      switch (ask(state, EvolutionLimitKind::TokenBudget, state.total_tokens)) {
        case LimitOutcome::Stopped:
          return finish(state);
        case LimitOutcome::Cancelled:
          return cancelled(state);
        case LimitOutcome::Continue:
          // One step is added: a run at 760,000 of 750,000 goes on with 1,500,000. If the total
          // were still above the new budget, the question would return after the next call.
          state.limits.extend_token_budget();
          logging::info(kTarget, "Extending token budget to {}", state.limits.token_budget);
          break;
      }
    }

    auto* assistant = std::get_if<Message::Assistant>(&response.message.value);
    // A message of another kind becomes an empty reply with no text and no calls, which ends the
    // run below as generated.
    Message::Assistant reply = assistant != nullptr ? std::move(*assistant) : Message::Assistant{};
    const bool has_calls = reply.tool_calls && !reply.tool_calls->empty();
    if (reply.content) {
      if (has_calls) {
        logging::debug(kTarget,
                       "Assistant returned content alongside tool_calls; content treated as non-executable text | "
                       "content_preview={}",
                       log_text(utils::truncate_with_ellipsis(*reply.content, 300)));
        // Only text that comes with tool calls is sent as narration. Text without calls is the
        // model's closing answer and becomes the summary.
        if (!utils::trim_unicode(*reply.content).empty()) {
          emit(state, ev::narration(state.run, state.iteration, *reply.content));
        }
      }
      logging::info(kTarget, "💬 Assistant: {}", log_text(utils::truncate_with_ellipsis(*reply.content, 500)));
    }
    // The text and the calls are copied here because `reply` is moved into the conversation below.
    const std::optional<std::string> text = reply.content;
    const std::vector<ai::messages::ToolCall> calls = has_calls ? *reply.tool_calls
                                                                : std::vector<ai::messages::ToolCall>{};
    const bool empty_list = reply.tool_calls && reply.tool_calls->empty();
    // Appended before the tools run, so that their results follow the calls they answer, the order
    // chat APIs expect.
    state.conversation.push_back({Message{std::move(reply)}, Retention::permanent(), state.iteration, std::nullopt});

    if (!has_calls) {
      if (empty_list) logging::info(kTarget, "Model returned empty tool list — treating as no tool calls");
      // A reply without calls ends the run in one of three ways. Without text it is generated, and
      // no summary is set here, so finish can look for an earlier message. With text after edits
      // it is generated with that text as summary; with text and no edits it is conversational.
      if (!text) {
        logging::info(kTarget, "Model finished without tool calls");
        state.evolution.state = EvolutionState::Generated;
      } else if (!state.evolution.edits.empty()) {
        logging::info(kTarget, "Model finished without tool calls (edits already made)");
        state.evolution.state = EvolutionState::Generated;
        state.evolution.summary = text;
      } else {
        logging::info(kTarget, "Conversational response (no edits made)");
        state.evolution.state = EvolutionState::Conversational;
        state.evolution.summary = text;
      }
      return finish(state);
    }

    logging::info(kTarget, "🔧 Model requested {} tool call(s)", calls.size());
    switch (tool_pass::run_tool_calls(state, calls)) {
      case tool_pass::PassOutcome::Complete:
        // Returning here skips the limit tests, so a run that completes on its last allowed
        // iteration ends without a question.
        state.evolution.state = EvolutionState::Generated;
        return finish(state);
      case tool_pass::PassOutcome::Cancelled:
        return cancelled(state);
      case tool_pass::PassOutcome::Handled:
        break;
    }

    // Tested after the tool pass, so that the edits, build checks and refused finishes of this
    // response already count.
    switch (test_limits(state)) {
      case LimitOutcome::Stopped:
        return finish(state);
      case LimitOutcome::Cancelled:
        return cancelled(state);
      case LimitOutcome::Continue:
        break;
    }
  }
}

}  // namespace

// Sets up the run and hands it to iterate. The order matters: the provider must exist before the
// start event names its model, and history must be read before the new request is stored. An error
// returned during set-up is passed on without run progress attached.
Result<evolution::Evolution> generate_evolution(const platform::AppHandle& app, const fs::path& config_dir,
                                                std::string_view request,
                                                const std::vector<std::string>& withheld_tools,
                                                const provider_choice::Endpoints& endpoints) {
  RunState state(app, utils::RunStart::now(app.clock()));
  state.config_dir = config_dir;
  state.repository_root = git::query::repo_root(config_dir);
  const env::config::RavlinEnvSettings settings = env::config::RavlinEnvSettings::resolve();

  const provider_choice::ProviderChoice choice = TRY(
      provider_choice::choose_provider(ai::providers::Role::Agent, &app, settings));
  state.provider_key = choice.key;
  logging::info(kTarget, "{}", banner());
  logging::info(kTarget, "EVOLUTION STARTING");
  logging::info(kTarget, "{}", banner());
  logging::info(kTarget, "Provider: {}", state.provider_key);
  logging::info(kTarget, "Config dir: {}", config_dir.string());
  logging::info(kTarget, "Repo root: {}", state.repository_root.string());
  logging::info(kTarget, "📝 Prompt: {}", log_text(request));

  const auto preferences = state::agent_limits::try_read(app);
  // Unreadable preferences give 32768 here and default limits further down; a stored zero is
  // raised to 1.
  state.max_output_tokens = preferences ? std::max<std::uint32_t>(clamp_u32(preferences->max_output_tokens), 1)
                                        : std::uint32_t{32768};
  state.streaming = state::ui_prefs::experimental_streaming_evolve(app);
  if (state.streaming) logging::info(kTarget, "Experimental streaming evolve enabled");
  state.provider = TRY(provider_choice::build_provider(ai::providers::Role::Agent, &app, choice, settings,
                                                       state.max_output_tokens, endpoints));

  emit(state, ev::start(state.run, state.provider->model_name(), request));

  const std::optional<std::string> host = state::ui_prefs::host_attr(app);
  // Without a host the run ends before any model call and before the request is written to chat
  // memory.
  if (!host) return fail(std::string(kNoHostMessage));
  state.host_attr = *host;
  logging::info(kTarget, "Target host: {}", state.host_attr);
  // No iteration has begun, so the event carries none.
  emit(state, ev::info(state.run, std::nullopt, fmt::format("Target host: {}", state.host_attr)));

  state.limits = limits::RunLimits::from(preferences.value_or(state::agent_limits::UserPreferences{}));
  state.auto_format = state::ui_prefs::auto_format_nix_files(app);
  // The list that withholds the tool from the model also decides whether limit questions may be
  // asked.
  state.ask_allowed = std::find(withheld_tools.begin(), withheld_tools.end(), "ask_user") == withheld_tools.end();
  // The 75 is written out here and repeats the share used in RunLimits::from, so the two have to
  // change together.
  logging::info(kTarget,
                "Limits: max_token_budget={}, max_iterations_before_edit={} ({}%), max_build_attempts={}, "
                "max_iterations={}",
                state.limits.token_budget, state.limits.no_progress_iteration, 75, state.limits.max_build_attempts,
                state.limits.max_iterations);

  state.tools = tools::create_tools(withheld_tools);
  // Joins the names with a separator before all but the first, so tools a and b give "a, b".
  for (const ai::messages::Tool& tool : state.tools) {
    if (!state.allowed_tool_names.empty()) state.allowed_tool_names += ", ";
    state.allowed_tool_names += tool.name;
  }
  state.evolution = evolution::new_evolution(std::string(request), app.clock());
  state.control = session_control::of(app);

  state.memory = chat_memory::session_chat_memory_store(app);
  // Read before the request is appended; the other way round, the request would appear both in the
  // history and as the new user turn.
  std::vector<EvolutionMessage> history = chat_memory::restore_historical_evolution_messages(*state.memory);
  state.memory->append({ai::messages::Role::User, std::string(request), app.clock().system_now()});
  logging::debug(kTarget, "[evolve] saved user message to session chat memory");
  logging::info(kTarget, "Evolution ID: {}", state.evolution.id);
  logging::info(kTarget, "{}", banner());

  std::string view;
  // The view only adds context to the prompt, so failing to build it leaves a placeholder text and
  // the run goes on.
  if (auto built = config_dir_context::format_config_dir_context(state.repository_root, config_dir)) {
    view = std::move(*built);
  } else {
    logging::warn(kTarget, "Failed to build repo view context for prompt ({}): {}", config_dir.string(), built.error());
    view = prompt::kRepoViewUnavailable;
  }

  // The model reads the conversation in this order: system prompt, earlier sessions' messages,
  // then the new request with the repository view. Iteration 0 marks the two entries made here as
  // older than the first pass.
  state.conversation.push_back(
      {Message::system(std::string(prompt::system_prompt())), Retention::permanent(), 0, std::nullopt});
  for (EvolutionMessage& entry : history) state.conversation.push_back(std::move(entry));
  state.conversation.push_back(
      {Message::user(prompt::user_turn(request, view)), Retention::permanent(), 0, std::nullopt});

  state.checker = TRY(gitignore::GitignoreChecker::create_for_run(state.repository_root));
  // Both flags start clear, which arms the no-progress test. The build flag is also passed to the
  // budget and retention steps of each pass.
  state.edit_made = false;
  state.build_ran = false;
  return iterate(state);
}

}  // namespace ravlin::evolve::agent::loop
