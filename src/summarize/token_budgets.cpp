/*
 * Fits a requested output size into a model's context window. The prompt is counted first, a
 * margin is added, and the request is then granted, clamped or refused. The sums saturate instead
 * of wrapping around.
 */
#include "summarize/token_budgets.hpp"

#include <algorithm>
#include <limits>

#include "logging/log.hpp"
#include "summarize/cl100k.hpp"

namespace ravlin::summarize::token_budgets {

namespace {

constexpr std::string_view kTarget = "ravlin::summarize::token_budgets";

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // Comparing with max - b avoids the overflow that testing a + b would cause.
  return a > max - b ? max : a + b;
}

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

std::uint32_t count_input_tokens(std::string_view text) {
  const cl100k::Encoder* encoder = cl100k::shared();
  // Without an encoder, a text of 10 bytes counts as 2 tokens.
  const std::size_t count = encoder ? encoder->count(text) : text.size() / 4;
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

TokenAllocation compute_token_allocation(std::string_view prompt, std::uint32_t requested_output,
                                         std::uint32_t context_window) {
  const std::uint32_t input = count_input_tokens(prompt);
  // The two rules meet at 4096, where a sixteenth is also 256. A window of 8192 gives 512.
  const std::uint32_t margin = context_window <= 4096 ? 256 : context_window / 16;
  const std::uint32_t needed = saturating_add(saturating_add(input, requested_output), margin);
  if (needed <= context_window) return {requested_output, needed};
  // With a window of 8192, an input of 7000 and a margin of 512, 680 tokens remain, so a request
  // for 2000 is cut to 680. An input of 7600 leaves 80, below the minimum, and yields 0.
  const std::uint32_t available = saturating_sub(saturating_sub(context_window, input), margin);
  if (available < kMinOutputTokens) {
    logging::warn(kTarget,
                  "Prompt exceeds context window without enough room for meaningful completion. input={} "
                  "available_output={} min_output={} ctx={}",
                  input, available, kMinOutputTokens, context_window);
    return {0, context_window};
  }
  const std::uint32_t clamped = std::min(available, requested_output);
  logging::warn(kTarget, "Token allocation clamped. input={} requested_output={} clamped_output={} ctx={}", input,
                requested_output, clamped, context_window);
  return {clamped, context_window};
}

}  // namespace ravlin::summarize::token_budgets
