/*
 * Turns the typed result of a tool into the message the model reads and an Outcome for the run,
 * and records its effect on the evolution. process_tool_result picks the branch; edits, semantic
 * edits and secrets append to evolution.edits and clear build_verified, a build check sets it by
 * its result, and a done call is accepted only when it is set or there are no edits. The helpers
 * around it prepare arguments and results for the log, form the keys that find repeated calls, and
 * give stored results their retention.
 */
#include "evolve/agent/tool_calls.hpp"

#include <fmt/format.h>

#include <vector>

#include "evolve/agent/log_text.hpp"
#include "evolve/agent_utils.hpp"
#include "evolve/tools/arg_coercion.hpp"
#include "logging/log.hpp"
#include "shared_types/evolve.hpp"
#include "utils/lines.hpp"
#include "utils/panic.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::evolve::agent::tool_calls {

namespace {

constexpr std::string_view kTarget = "ravlin::evolve";

constexpr std::size_t kBuildOutputLimit = 6000;
constexpr std::size_t kTailLines = 80;

using ai::messages::Message;
using tools::ToolResult;

// Build output and thoughts are read in lines that "\n" or "\r\n" ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  return utils::split_lines(text, utils::CarriageReturn::BeforeLineFeed);
}

std::string join(const std::vector<std::string_view>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Cuts only the front: the offset of the trimmed view within text gives the start, and whatever
// ends the line stays. An empty view is returned at once, as its pointer need not lie inside text.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = utils::trim_unicode(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::string action_debug_text(const shared_types::FileEditAction& action) { return wire::debug_text(action); }

Processed answer(const std::string& id, std::string text, Outcome outcome = Outcome::Continue) {
  return Processed{Message::tool(id, std::move(text)), outcome};
}

// The first lines of the build's complaint for the log: its standard error,
// or its standard output when that is empty.
void log_failure_lines(std::string_view stderr_trimmed, std::string_view stdout_trimmed) {
  const std::string_view source = stderr_trimmed.empty() ? stdout_trimmed : stderr_trimmed;
  const auto lines = lines_of(source);
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) logging::warn(kTarget, "   │ {}", lines[i]);
}

// Accepts or refuses a done call. A refusal leaves the summary and state as they were and returns
// RejectedCompletion with a text that grows firmer: the count starts again at each build check, so
// after a failed one the first done gets the general reminder and the second the stored build
// output.
Processed process_done(const std::string& id, const ToolResult::Done& done, evolution::Evolution& evolution,
                       DoneVerification& verification) {
  auto accept = [&](std::string_view how) {
    logging::info(kTarget, "✅ EVOLUTION COMPLETE ({})", how);
    logging::info(kTarget, "Summary: {}", log_text(done.summary));
    evolution.summary = done.summary;
    evolution.state = shared_types::EvolutionState::Generated;
    return answer(id, "Evolution complete.", Outcome::Complete);
  };
  if (verification.build_verified) return accept("build verified");
  if (evolution.edits.empty()) return accept("no edits");
  verification.rejected_done_count += 1;
  logging::info(kTarget, "⚠️ Agent called done without build verification (rejection #{})",
                verification.rejected_done_count);
  std::string text;
  if (verification.rejected_done_count <= 1) {
    text =
        "Before completing, you must verify your changes compile. Call the build_check tool (it takes no required "
        "arguments) to validate, then call done again.";
  } else if (!verification.last_build_failure) {
    text =
        "done rejected again: you have made edits but have not run build_check even once. Call the build_check tool "
        "now (it takes no required arguments); call done only after it passes.";
  } else {
    text = fmt::format(
        "done rejected again: the build is still not verified. Do not call done again until build_check passes. The "
        "last build_check failed with:\n\n{}\n\nFix that error, run build_check, and only call done once it passes.",
        *verification.last_build_failure);
  }
  return answer(id, std::move(text), Outcome::RejectedCompletion);
}

// Counts passed and failed checks alike in build_attempts; the limit is only printed here, not
// enforced.
Processed process_build(const std::string& id, const ToolResult::BuildCheck& build, DoneVerification& verification,
                        std::uint64_t& build_attempts, std::uint64_t build_attempts_limit) {
  build_attempts += 1;
  const std::string_view out_trimmed = utils::trim_unicode(build.stdout_text);
  const std::string_view err_trimmed = utils::trim_unicode(build.stderr_text);
  // The two streams are shortened separately, so a long stdout cannot push out the stderr text.
  const std::string out = out_trimmed.empty() ? std::string() : truncate_build_output_for_model(out_trimmed);
  const std::string err = err_trimmed.empty() ? std::string() : truncate_build_output_for_model(err_trimmed);
  std::string text;
  if (!err_trimmed.empty() && !out_trimmed.empty()) {
    text = fmt::format("stderr:\n{}\n\nstdout:\n{}", err, out);
  } else if (!out_trimmed.empty()) {
    text = fmt::format("stdout:\n{}", out);
  } else if (!err_trimmed.empty()) {
    text = fmt::format("stderr:\n{}", err);
  } else {
    text = "(no build output captured)";
  }
  verification.rejected_done_count = 0;
  if (build.passed) {
    logging::info(kTarget, "✅ BUILD CHECK PASSED");
    verification.build_verified = true;
    // A pass drops the old failure, so that no later refusal quotes an error already solved.
    verification.last_build_failure.reset();
    return answer(id, fmt::format("{}\n\nBuild verified! You may now call 'done' with your summary.", text));
  }
  verification.build_verified = false;
  // Kept without the advice that is added to the answer below, since process_done puts it inside
  // its own instructions.
  verification.last_build_failure = text;
  logging::warn(kTarget, "❌ BUILD CHECK FAILED (attempt {}/{})", build_attempts, build_attempts_limit);
  log_failure_lines(err_trimmed, out_trimmed);
  return answer(id, fmt::format("{}\n\n{}", text, shared_types::kFailedBuildCheckAdvice));
}

}  // namespace

bool is_read_only_tool(std::string_view tool_name) { return tools::tool_traits(tool_name).read_only; }

// Works on a copy, so the caller's arguments stay as they are. Coercion runs first and the tool's
// redaction, if it has one, then works on the coerced values.
wire::Value sanitize_tool_args(std::string_view tool_name, const wire::Value& arguments) {
  wire::Value copy = arguments;
  tools::arg_coercion::coerce_tool_arguments(tool_name, copy);
  if (const auto redact = tools::tool_traits(tool_name).redact_arguments) redact(copy);
  return copy;
}

// Members come in key order, and long strings are shortened: an object with path "a.nix" and limit
// 5 gives limit=5, path="a.nix". A value that is no object is dumped whole.
std::string summarize_args(const wire::Value& arguments) {
  if (!arguments.is_object()) return wire::dump(arguments);
  std::string out;
  for (const auto& [key, value] : arguments.items()) {
    if (!out.empty()) out += ", ";
    if (value.is_string()) {
      out += fmt::format("{}=\"{}\"", key, utils::truncate_with_ellipsis(value.get_ref<const std::string&>(), 50));
    } else {
      out += fmt::format("{}={}", key, wire::dump(value));
    }
  }
  return out;
}

std::string canonical_json(const wire::Value& value) {
  // The generic value keeps every object's members in byte order of their
  // keys, so its compact text is the canonical one.
  return wire::dump(value);
}

// The key is the tool name, a colon and the canonical arguments, so two calls whose arguments
// differ only in member order share it. Tools that are not read-only get no key at all.
std::optional<std::string> repeat_call_key(std::string_view tool_name, const wire::Value& arguments) {
  if (!is_read_only_tool(tool_name)) return std::nullopt;
  return fmt::format("{}:{}", tool_name, canonical_json(arguments));
}

// The flag is false only for a failed build check. Lengths are those of size(), in bytes.
std::pair<std::string, bool> summarize_result(const tools::ToolResult& result) {
  if (const auto* text = result.get_if<ToolResult::Text>()) return {fmt::format("{} chars", text->text.size()), true};
  if (const auto* done = result.get_if<ToolResult::Done>()) {
    return {fmt::format("done: {}", utils::truncate_with_ellipsis(done->summary, 50)), true};
  }
  if (const auto* edit = result.get_if<ToolResult::FileEdit>())
    return {fmt::format("edited {}", edit->edit.path), true};
  if (const auto* build = result.get_if<ToolResult::BuildCheck>()) {
    return build->passed ? std::pair<std::string, bool>{"PASSED", true} : std::pair<std::string, bool>{"FAILED", false};
  }
  if (const auto* think = result.get_if<ToolResult::Think>()) {
    return {fmt::format("[{}] {} chars", think->category, think->thought.size()), true};
  }
  if (const auto* semantic = result.get_if<ToolResult::SemanticEdit>()) {
    return {fmt::format("semantic edit {} ({})", semantic->edit.file, action_debug_text(semantic->edit.action)), true};
  }
  if (const auto* secret = result.get_if<ToolResult::Secret>()) {
    return {fmt::format("ensure_secret {}", secret->secret.name), true};
  }
  if (const auto* found = result.get_if<ToolResult::PackageList>()) {
    return {fmt::format("found {} packages", found->packages.size()), true};
  }
  const auto& question = std::get<ToolResult::Question>(result.value);
  return {fmt::format("asked: {}", utils::truncate_with_ellipsis(question.question, 50)), true};
}

Retention retention_for_tool(std::string_view tool_name) { return tools::tool_traits(tool_name).retention; }

// Sets edit_made but never clears it. Clearing repeat_map forgets earlier read-only calls, whose
// results may no longer hold after a tool with resets_repeats.
void note_result(std::string_view tool_name, bool& edit_made,
                 std::unordered_map<std::string, std::uint64_t>& repeat_map) {
  const tools::ToolTraits& traits = tools::tool_traits(tool_name);
  if (traits.edits) edit_made = true;
  if (traits.resets_repeats) repeat_map.clear();
}

// Without a key the entry is never displaced by a newer one when the retention filter runs, since
// that step compares keys.
EvolutionMessage store_tool_result(ai::messages::Message message, std::string_view tool_name, std::uint64_t iteration,
                                   std::optional<std::string> key) {
  return EvolutionMessage{std::move(message), retention_for_tool(tool_name), iteration, std::move(key)};
}

// Precondition: the result is not a question, which would panic. Each kind of result has its own
// branch that returns; the counters and flags passed by reference carry over to the next call,
// which is how an edit made here can make a later done fail.
Processed process_tool_result(const std::string& tool_call_id, const tools::ToolResult& result,
                              evolution::Evolution& evolution, DoneVerification& done, std::uint64_t& build_attempts,
                              std::uint64_t build_attempts_limit, const utils::RunStart& run, std::uint64_t iteration) {
  if (const auto* text = result.get_if<ToolResult::Text>()) {
    logging::debug(kTarget, "Tool returned {} bytes", text->text.size());
    return answer(tool_call_id, text->text);
  }
  if (const auto* finished = result.get_if<ToolResult::Done>()) {
    return process_done(tool_call_id, *finished, evolution, done);
  }
  if (const auto* file_edit = result.get_if<ToolResult::FileEdit>()) {
    const shared_types::FileEdit& edit = file_edit->edit;
    logging::info(kTarget, "📝 Edit | path={} | -{} chars, +{} chars", edit.path, edit.search.size(),
                  edit.replace.size());
    evolution.edits.push_back(edit);
    // Edits after a passed build check cancel it: edit, pass, edit, done is refused, while edit,
    // pass, done completes the run.
    done.build_verified = false;
    return answer(tool_call_id, "Edit applied successfully. Remember to run build_check before calling done.");
  }
  if (const auto* build = result.get_if<ToolResult::BuildCheck>()) {
    return process_build(tool_call_id, *build, done, build_attempts, build_attempts_limit);
  }
  if (const auto* think = result.get_if<ToolResult::Think>()) {
    logging::info(kTarget, "🧠 THINK [{}]:", think->category);
    for (std::string_view line : lines_of(think->thought)) logging::info(kTarget, "   │ {}", log_text(line));
    std::string closing = "   └";
    for (int i = 0; i < 41; ++i) closing += "─";
    logging::info(kTarget, "{}", closing);
    evolution::add_thought(evolution, run, iteration, think->category, think->thought);
    return answer(tool_call_id, "Thought recorded. Continue with your plan.");
  }
  if (const auto* semantic = result.get_if<ToolResult::SemanticEdit>()) {
    const std::string description = action_debug_text(semantic->edit.action);
    logging::info(kTarget, "📝 Semantic Edit | path={} | description={}", semantic->edit.file, description);
    // The record has no search text for such an edit and carries a marked description instead. It
    // still counts in evolution.edits, so done demands a build check.
    evolution.edits.push_back(shared_types::FileEdit{semantic->edit.file, "", "semantic:" + description});
    done.build_verified = false;
    return answer(tool_call_id, "Semantic edit applied successfully. Remember to run build_check before calling done.");
  }
  if (const auto* created = result.get_if<ToolResult::Secret>()) {
    const auto& secret = created->secret;
    logging::info(kTarget, "🔐 Secret | name={} | path={}", secret.name, secret.path);
    evolution.edits.push_back(shared_types::FileEdit{secret.path, "", "ensure_secret:" + secret.name});
    done.build_verified = false;
    return answer(tool_call_id, wire::to_text(secret) +
                                    "\n\nSecret created/updated successfully. Remember to run build_check before "
                                    "calling done.");
  }
  if (const auto* found = result.get_if<ToolResult::PackageList>()) {
    const auto& packages = found->packages;
    logging::info(kTarget, "🔍 Search Packages | found {} packages", packages.size());
    // The log lists five packages at most, the answer holds them all: with 12 found, five lines
    // and "... and 7 more" are logged.
    for (std::size_t i = 0; i < packages.size() && i < 5; ++i) {
      logging::info(kTarget, "   │ {}: {}", packages[i].name, wire::debug_text(packages[i].install_via));
    }
    if (packages.size() > 5) logging::info(kTarget, "   │ ... and {} more", packages.size() - 5);
    return answer(tool_call_id, wire::to_text(packages));
  }
  panic("process_tool_result was given a question; the agent answers questions itself");
}

// Removes noise lines, then returns the rest if it fits in 6000 bytes. Otherwise it starts from
// the last line containing "error:", or from the last 80 lines if there is none. With 200 lines
// and no error line, start is 120 and the header says that 120 lines were omitted.
std::string truncate_build_output_for_model(std::string_view output) {
  // Noise the model gains nothing from: the notice that a lock file was
  // created (with its indented list of inputs) and Nix's dirty-tree warning.
  std::vector<std::string_view> kept;
  bool in_lock_notice = false;
  for (std::string_view line : lines_of(output)) {
    const std::string_view content = trim_start(line);
    if (in_lock_notice) {
      if (line.empty()) {
        in_lock_notice = false;
        kept.push_back(line);
        continue;
      }
      // Indented and bulleted lines belong to the notice. The line that ends it falls through to
      // the checks below, so a second notice right after it is caught as well.
      if (line.starts_with(' ') || content.starts_with("•")) continue;
      in_lock_notice = false;
    }
    if (content.find("creating lock file") != std::string_view::npos) {
      in_lock_notice = true;
      continue;
    }
    if (content.starts_with("warning: Git tree") && content.find("is dirty") != std::string_view::npos) continue;
    kept.push_back(line);
  }
  const std::string joined = join(kept);
  // Dropped lines can leave blank ones at the edges, so the text is trimmed again before it is
  // measured.
  const std::string cleaned(utils::trim_unicode(joined));
  if (cleaned.size() <= kBuildOutputLimit) return cleaned;

  const auto lines = lines_of(cleaned);
  std::size_t start = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  // Goes backwards so that the last match wins, wherever it lies: it may keep more than 80 lines
  // or fewer. Case is ignored, so "Error:" counts too.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (utils::ascii_lowercase(lines[i]).find("error:") != std::string::npos) {
      start = i;
      break;
    }
  }
  const std::string tail = join(lines, start);
  // From the chosen start on the text can still be too long; truncate_error then shortens it, and
  // the header with the omitted lines is not added.
  if (tail.size() > kBuildOutputLimit) return agent_utils::truncate_error(tail, kBuildOutputLimit);
  if (start == 0) return tail;
  return fmt::format("... [omitted {} lines; original size={} chars] ...\n\n{}", start, cleaned.size(), tail);
}

}  // namespace ravlin::evolve::agent::tool_calls
