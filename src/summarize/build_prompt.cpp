/*
 * Builds the two texts of a commit-message request from fixed literals and the caller's changes.
 * The user prompt runs from request through one block per change to the answer format, and no
 * state is kept between calls.
 */
#include "summarize/build_prompt.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace ravlin::summarize::build_prompt {

namespace {

// The answer shape, an array of objects with "summary" and "files", and the grouping rules are
// given again in kFormat, so change both together or the model gets conflicting instructions.
constexpr std::string_view kSystemPrompt =
    "\n"
    "You are a git commit message generator.\n"
    "\n"
    "Rules:\n"
    "- Group the provided changes into one or more conventional commit messages.\n"
    "- Each group must share a coherent purpose (a single logical change).\n"
    "- Base every summary only on the provided changes.\n"
    "- Do not invent intent that is not visible in the diff.\n"
    "- If the type is unclear, prefer \"chore\".\n"
    "- Every changed file must appear in exactly one group.\n"
    "- Prefer fewer groups; only split when changes are clearly unrelated.\n"
    "- Always return valid JSON in this format:\n"
    "\n"
    "[{\"summary\":\"<commit message>\",\"files\":[\"<path>\", ...]}, ...]\n";

constexpr std::string_view kRequest =
    "Group the following changes into one or more conventional commit messages. Each group must share a coherent "
    "purpose (a single logical change). Return one object per group.\n\n";

constexpr std::string_view kFormat =
    "\nFor each group, return a JSON object with:\n"
    "  - \"summary\": a conventional commit message in the form <type>(<scope>): <description>\n"
    "  - \"files\": an array of the file paths included in that group\n"
    "Allowed types: feat, fix, chore, refactor, docs, style, test, perf\n"
    "Rules:\n"
    "- Base every summary only on the visible changes.\n"
    "- Do not invent intent that is not visible in the diff.\n"
    "- If the type is unclear, prefer \"chore\".\n"
    "- Every changed file must appear in exactly one group.\n"
    "- Prefer fewer groups; only split when changes are clearly unrelated.\n"
    "Return ONLY a valid JSON array.\n"
    "Example:\n"
    "[\n"
    "  {\"summary\":\"feat(darwin): enable dock auto-hide\",\"files\":[\"darwin/dock.nix\"]},\n"
    "  {\"summary\":\"chore: bump flake inputs\",\"files\":[\"flake.lock\"]}\n"
    "]\n\n";

}  // namespace

// The view points at a literal, so it stays valid for the life of the process.
std::string_view commit_message_system_prompt() { return kSystemPrompt; }

// Blocks keep the order of the span; an empty span leaves the request followed directly by the
// format text.
std::string whole_diff(std::span<const shared_types::Change> changes) {
  std::string prompt(kRequest);
  for (const auto& change : changes) {
    // The diff is an argument, so braces inside it are copied and not read as format fields. It
    // goes in whole, so the prompt grows with the diffs.
    fmt::format_to(std::back_inserter(prompt), "hash: {}\nfile: {}\nlines: {}\ndiff:\n{}\n\n",
                   utils::short_hash(change.hash), change.filename, change.line_count, change.diff);
  }
  prompt += kFormat;
  return prompt;
}

}  // namespace ravlin::summarize::build_prompt
