#pragma once
// The texts of the change-summary request: the system prompt that asks for
// conventional commit messages, and the user prompt that lists every change
// with its diff.

#include <span>
#include <string>
#include <string_view>

#include "shared_types/history_rows.hpp"

namespace ravlin::summarize::build_prompt {

// The system prompt of the commit-message request (575 bytes).
std::string_view commit_message_system_prompt();

// The user prompt: the request, then per change "hash: " (the first 8 hex
// digits of the SHA-256 of its hash), "file: ", "lines: " and "diff:" with
// the diff, then the answer format and its rules.
std::string whole_diff(std::span<const shared_types::Change> changes);

}  // namespace ravlin::summarize::build_prompt
