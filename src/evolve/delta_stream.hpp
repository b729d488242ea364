#pragma once
// What the user is shown of the agent's streamed model answers: the text as
// it arrives, an announcement of each tool call and the thought of a
// `think` call while its arguments stream. The providers themselves
// (ai/providers) only report what arrives.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ai/providers/provider.hpp"

namespace ravlin::evolve {

// Receives what the user sees of the answer while it streams: a text to add,
// or nothing to discard what was shown (the answer is asked for again).
// Called on the calling thread, in order, only during the call.
using DeltaSink = std::function<void(std::optional<std::string> delta)>;

// The progress label the user is shown while the named tool runs; none for a
// tool that shows none (the agent's is evolve::tools::tool_action_label).
using ToolLabel = std::optional<std::string> (*)(std::string_view tool_name);

// Sends "\n→ {label}\n" for a tool that has a progress label.
void announce_tool_call(const DeltaSink& sink, ToolLabel label, std::string_view tool_name);

// Decodes the "thought" of a streamed `think` call from the pieces of its
// arguments as they arrive. One per streamed call and tool-call index.
class ThoughtExtractor {
 public:
  enum class State { SeekingKey, AfterKey, InValue, Done };

  // The thought text newly decoded from this piece (possibly empty).
  std::string push(std::string_view fragment);
  State state() const { return state_; }

 private:
  std::string buffer_;
  State state_ = State::SeekingKey;
};

// A streamed call's report turned into what the user sees, through a
// DeltaSink: the text, "\n→ {label}\n" when a tool call begins, the thought
// of a `think` call (decoded from its streamed arguments, or taken from
// arguments that arrived whole), nothing to restart.
class DeltaStream final : public ai::providers::StreamSink {
 public:
  DeltaStream(DeltaSink sink, ToolLabel label) : sink_(std::move(sink)), label_(label) {}

  void text(std::string_view piece) override;
  void restart() override;
  void tool_call(std::string_view name, const wire::Value* arguments) override;
  void arguments(std::size_t index, std::string_view name, std::string_view piece) override;

 private:
  DeltaSink sink_;
  ToolLabel label_;
  std::map<std::size_t, ThoughtExtractor> thoughts_;  // by tool-call index
};

}  // namespace ravlin::evolve
