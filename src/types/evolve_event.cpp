/*
 * Builds progress events as plain values; nothing is sent or stored here. Every constructor
 * formats its texts and passes them to make, which fills the common fields and stamps the time.
 * The short summary is cut hard where its text can be long, while the raw text and the structured
 * detail keep more of it. Helpers in the unnamed namespace word the summaries that depend on a
 * category or on the kind of edit. The constructors share no state, so they may be called in any
 * order.
 */
#include "types/evolve_event.hpp"

#include <fmt/format.h>

#include "types/text.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::types {

namespace {

using shared_types::EvolveEventDetail;
using shared_types::EvolveEventType;

// Joins at most count items with ", "; a count beyond the list is harmless because the loop also
// stops at its end. An empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& items) { return join(items, items.size()); }

// The one place where an event's common fields are set. Strings and detail are taken by value and
// moved in, so callers can hand over temporaries without a further copy. Telemetry and the
// conversational response are left at their defaults; complete fills them afterwards.
EvolveEvent make(const RunStart& run, EvolveEventType type, std::optional<std::uint64_t> it, std::string summary,
                 std::string raw, std::optional<EvolveEventDetail> detail = std::nullopt) {
  EvolveEvent event;
  event.raw = std::move(raw);
  event.summary = std::move(summary);
  event.event_type = type;
  event.iteration = it;
  event.timestamp_ms = run.timestamp_ms();
  event.detail = std::move(detail);
  return event;
}

// A thought of white space only counts as blank and falls through to the category lines; a
// category not listed gives the general "Thinking...".
std::string thinking_summary(std::string_view category, std::string_view thought) {
  if (!utils::trim_unicode(thought).empty()) return utils::truncate_with_ellipsis(first_sentence(thought), 100);
  if (category == "planning") return "Planning approach...";
  if (category == "analysis") return "Analyzing the codebase...";
  if (category == "debugging") return "Debugging an issue...";
  if (category == "verification") return "Verifying changes...";
  return "Thinking...";
}

// Words one structural edit for the user. The list or value is cut before it is put into the
// sentence, so the path is always shown whole: adding "git" and "vim" to the path "p" gives
// "Adding git, vim to p".
std::string semantic_summary(const shared_types::FileEditAction& action) {
  using A = shared_types::FileEditAction;
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::Add>) {
          return fmt::format("Adding {} to {}", utils::truncate_with_ellipsis(join(a.values), 80), a.path);
        } else if constexpr (std::is_same_v<T, A::Remove>) {
          return fmt::format("Removing {} from {}", utils::truncate_with_ellipsis(join(a.values), 80), a.path);
        } else if constexpr (std::is_same_v<T, A::Set>) {
          // The value is dumped as text first, so strings, numbers and nested values all take the
          // same route and the 60 byte cut applies to the dumped form.
          return fmt::format("Setting {} = {}", a.path, utils::truncate_with_ellipsis(wire::dump(a.value), 60));
        } else {
          // Every remaining alternative lands here and must have path and attrs; a new kind of
          // action without them fails to compile until it gets its own branch. Only the attribute
          // names are shown, since the values are in the raw text made by editing_semantic.
          std::vector<std::string> names;
          for (const auto& [name, value] : a.attrs) names.push_back(name);
          return fmt::format("Configuring {} ({})", a.path, utils::truncate_with_ellipsis(join(names), 60));
        }
      },
      action.value);
}

}  // namespace

namespace evolve_event {

// The request goes into the raw text uncut; the summary stays fixed.
EvolveEvent start(const RunStart& run, std::string_view model, std::string_view request) {
  return make(run, EvolveEventType::Start, std::nullopt, "Starting AI evolution...",
              fmt::format("Starting evolution with model {} for prompt: {}", model, request));
}

EvolveEvent iteration(const RunStart& run, Iteration it, std::size_t active_messages) {
  return make(run, EvolveEventType::Iteration, it, fmt::format("Processing iteration {}...", it),
              fmt::format("Iteration {} | messages={}", it, active_messages));
}

// The same thought is kept at three lengths: its first sentence in the summary, up to 2000 bytes
// in the raw text, and all of it in the detail.
EvolveEvent thinking(const RunStart& run, Iteration it, std::string_view category, std::string_view thought) {
  return make(run, EvolveEventType::Thinking, it, thinking_summary(category, thought),
              fmt::format("[{}] {}", category, utils::truncate_with_ellipsis(thought, 2000)),
              EvolveEventDetail{EvolveEventDetail::Thinking{std::string(category), std::string(thought)}});
}

// The summary shows only the last part of the path; the raw text keeps the full path, which tells
// files of the same name apart.
EvolveEvent reading(const RunStart& run, Iteration it, std::string_view path) {
  return make(run, EvolveEventType::Reading, it, fmt::format("Reading {}", shorten_path(path)),
              fmt::format("Reading file: {}", path));
}

EvolveEvent search_packages(const RunStart& run, Iteration it, std::string_view query,
                            const std::vector<std::string>& names) {
  // The leading space belongs to this part, so an empty query leaves no gap: the summary then
  // reads "Searched packages → ..." with a single space.
  const std::string query_part = query.empty() ? std::string()
                                               : fmt::format(" for '{}'", utils::truncate_with_ellipsis(query, 60));
  std::string summary;
  if (names.empty()) {
    summary = fmt::format("Searched packages{} — no matches", query_part);
  } else if (names.size() <= 3) {
    summary = fmt::format("Searched packages{} → {}", query_part, join(names));
  } else {
    // With five names a to e this gives "a, b, c +2 more". The subtraction cannot wrap, as this
    // branch is reached only with more than three names.
    summary = fmt::format("Searched packages{} → {} +{} more", query_part, join(names, 3), names.size() - 3);
  }
  // Unlike the summary, the raw text and the detail list every name; the detail also keeps the
  // query uncut.
  return make(run, EvolveEventType::SearchPackages, it, std::move(summary),
              fmt::format("Searched packages{}; found {}: {}", query_part, names.size(), join(names)),
              EvolveEventDetail{EvolveEventDetail::SearchPackages{std::string(query), names}});
}

// The empty second field of the detail marks a plain text edit; editing_semantic puts the action
// there.
EvolveEvent editing(const RunStart& run, Iteration it, std::string_view path) {
  return make(run, EvolveEventType::Editing, it, fmt::format("Editing {}", shorten_path(path)),
              fmt::format("Editing file: {}", path),
              EvolveEventDetail{EvolveEventDetail::Edit{std::string(path), std::nullopt}});
}

// The summary names the path inside the edit, not the file, so the file appears only in the raw
// text and the detail.
EvolveEvent editing_semantic(const RunStart& run, Iteration it, const shared_types::SemanticFileEdit& edit) {
  return make(run, EvolveEventType::Editing, it, semantic_summary(edit.action),
              fmt::format("Editing file: {} | {}", edit.file, wire::to_text(edit.action)),
              EvolveEventDetail{EvolveEventDetail::Edit{edit.file, edit.action}});
}

// The summary is the same for each chunk; the chunk itself travels uncut in both the raw text and
// the detail.
EvolveEvent build_output(const RunStart& run, Iteration it, std::string_view chunk) {
  return make(run, EvolveEventType::BuildCheck, it, "Checking the configuration builds...", std::string(chunk),
              EvolveEventDetail{EvolveEventDetail::BuildOutput{std::string(chunk)}});
}

// Shares the Build detail with build_fail: the flag tells the two apart, and the output is empty
// on a pass.
EvolveEvent build_pass(const RunStart& run, Iteration it, std::uint64_t attempt) {
  return make(run, EvolveEventType::BuildPass, it, "Build check passed ✓", "Build check passed",
              EvolveEventDetail{EvolveEventDetail::Build{true, attempt, ""}});
}

EvolveEvent build_fail(const RunStart& run, Iteration it, std::uint64_t attempt, std::string_view output) {
  constexpr std::size_t kTail = 6000;
  // Two steps are needed because the tail can exceed the limit when it starts at an error line. If
  // the last "error:" line begins 9000 bytes before the end, the tail is those 9000 bytes, and the
  // cut then keeps the first 6000, so the error line itself survives.
  const std::string tail = utils::truncate_with_ellipsis(build_output_tail(output, kTail), kTail);
  // Searches the whole output, not the tail, so the summary may quote an earlier error than the
  // one the tail starts with. It is empty only when the output has no line with text, and the
  // fixed summary is used then.
  const auto error_line = first_error_line(output);
  std::string summary = error_line
                            ? fmt::format("Build check failed: {}", utils::truncate_with_ellipsis(*error_line, 120))
                            : std::string("Build check failed, retrying...");
  return make(run, EvolveEventType::BuildFail, it, std::move(summary), fmt::format("Build check failed: {}", tail),
              EvolveEventDetail{EvolveEventDetail::Build{false, attempt, tail}});
}

// The summary is worded by the caller; only the tool name and the shortened arguments are
// formatted here, and the detail carries the full sanitized arguments.
EvolveEvent tool_call(const RunStart& run, Iteration it, std::string_view tool, std::string summary,
                      const wire::Value& sanitized_args, std::string_view args_summary) {
  return make(run, EvolveEventType::ToolCall, it, std::move(summary), fmt::format("{} | args: {}", tool, args_summary),
              EvolveEventDetail{EvolveEventDetail::ToolCall{std::string(tool), sanitized_args}});
}

EvolveEvent api_request(const RunStart& run, Iteration it) {
  return make(run, EvolveEventType::ApiRequest, it, "Querying AI model...", "Sending request to AI provider");
}

// The summary counts this call alone, while the detail carries the running total against the
// budget and the iteration against its limit.
EvolveEvent api_response(const RunStart& run, Iteration it, std::uint32_t tokens, std::uint32_t total,
                         std::uint32_t budget, std::uint64_t limit) {
  return make(run, EvolveEventType::ApiResponse, it, fmt::format("Received AI response ({} tokens)", tokens),
              fmt::format("Received response | tokens used: {} | total tokens: {} / {}", tokens, total, budget),
              EvolveEventDetail{EvolveEventDetail::Progress{total, budget, it, limit}});
}

EvolveEvent complete(const RunStart& run, Iteration it, std::string_view summary,
                     shared_types::EvolutionTelemetry telemetry, std::optional<std::string> conversational_response) {
  // The given summary goes only into the raw text; the user's line is fixed. The two fields set
  // below are specific to this event, which is why make does not take them.
  EvolveEvent event = make(run, EvolveEventType::Complete, it, "Evolution complete!",
                           fmt::format("Evolution complete: {}", summary));
  event.telemetry = std::move(telemetry);
  event.conversational_response = std::move(conversational_response);
  return event;
}

EvolveEvent error(const RunStart& run, std::optional<Iteration> it, std::string_view summary, std::string_view raw) {
  // Moves the cut back to a character boundary, so a multi-byte character across byte 100 is
  // dropped whole. The raw text is a separate argument and stays uncut.
  const std::string_view cut = summary.substr(0, utils::floor_char_boundary(summary, 100));
  return make(run, EvolveEventType::Error, it, fmt::format("Error: {}", cut), fmt::format("Error: {}", raw));
}

EvolveEvent info(const RunStart& run, std::optional<Iteration> it, std::string_view text) {
  return make(run, EvolveEventType::Info, it, std::string(text), std::string(text));
}

EvolveEvent analyzing(const RunStart& run, std::optional<Iteration> it) {
  return make(run, EvolveEventType::Summarizing, it, "Analyzing changes...", "Analyzing changes...");
}

EvolveEvent question(const RunStart& run, Iteration it, std::string_view question,
                     std::optional<std::vector<std::string>> choices, shared_types::QuestionKind kind) {
  std::string raw(question);
  if (choices) {
    // Writes the choices twice. The joined line is easy to read but ambiguous, as one choice "a,
    // b" looks like two; the encoded line keeps the items apart. This must come before the choices
    // are moved into the detail below.
    raw = fmt::format("{}\nChoicesJson: {}\n\nChoices: {}", question, wire::to_text(*choices), join(*choices));
  }
  return make(run, EvolveEventType::Question, it, std::string(question), std::move(raw),
              EvolveEventDetail{EvolveEventDetail::Question{std::string(question), std::move(choices), kind}});
}

// The answer is cut only in the summary; the raw text and the detail hold it whole.
EvolveEvent answered(const RunStart& run, Iteration it, std::string_view answer) {
  return make(
      run, EvolveEventType::Answered, it, fmt::format("Answered: {}", utils::truncate_with_ellipsis(answer, 100)),
      fmt::format("User answered: {}", answer), EvolveEventDetail{EvolveEventDetail::Answered{std::string(answer)}});
}

// Follows the lengths used by thinking, but has no fallback line: blank text gives an empty
// summary.
EvolveEvent narration(const RunStart& run, Iteration it, std::string_view text) {
  return make(run, EvolveEventType::Narration, it, utils::truncate_with_ellipsis(first_sentence(text), 100),
              utils::truncate_with_ellipsis(text, 2000),
              EvolveEventDetail{EvolveEventDetail::Narration{std::string(text)}});
}

// The text is not trimmed or cut, because the pieces have to join up again exactly, spaces and
// line feeds included.
EvolveEvent stream_delta(const RunStart& run, Iteration it, std::string_view text) {
  return make(run, EvolveEventType::StreamDelta, it, "Thinking...", std::string(text),
              EvolveEventDetail{EvolveEventDetail::StreamDelta{std::string(text)}});
}

// Has the same event type as stream_delta; the StreamReset detail is what tells a restart from
// more text.
EvolveEvent stream_reset(const RunStart& run, Iteration it) {
  return make(run, EvolveEventType::StreamDelta, it, "Retrying...", "Response interrupted; retrying...",
              EvolveEventDetail{EvolveEventDetail::StreamReset{}});
}

}  // namespace evolve_event

}  // namespace ravlin::types
