#pragma once
// How many output tokens a model request may ask for: the prompt is counted
// in tokens and the request is granted whole when prompt, request and a
// safety margin fit the model's context window, clamped to the room that is
// left otherwise.

#include <cstdint>
#include <string_view>

namespace ravlin::summarize::token_budgets {

// The tokens of a text in the cl100k_base encoding (special-token texts
// count as their special tokens), saturating at the largest 32-bit value;
// when that encoder is unavailable, the text's length in bytes divided by 4,
// rounded down.
std::uint32_t count_input_tokens(std::string_view text);

struct TokenAllocation {
  std::uint32_t output_cap = 0;    // output tokens to ask for (0: no meaningful room)
  std::uint32_t context_size = 0;  // context size to hand to the model
  bool operator==(const TokenAllocation&) const = default;
};

// Room below this many output tokens counts as none.
inline constexpr std::uint32_t kMinOutputTokens = 128;

// For a prompt, a requested output and a context window: the margin is 256
// tokens, or a sixteenth of the window when that is larger than 4096. A
// request that fits with the margin is granted whole (context size = what it
// needs); otherwise the room after input and margin, capped at the request,
// or 0 with a warning when that room is below 128 (context size = the
// window). Never fails.
TokenAllocation compute_token_allocation(std::string_view prompt, std::uint32_t requested_output,
                                         std::uint32_t context_window);

}  // namespace ravlin::summarize::token_budgets
