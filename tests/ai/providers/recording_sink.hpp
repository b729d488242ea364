#pragma once
// A stream sink that writes down what a streamed call reported, one text per
// event, so tests compare transcripts:
//   "text:Let me "                 a piece of the answer
//   "restart"                      the answer is asked for again
//   "call:read_"                   a tool call begins
//   "call:think {\"thought\":\"x\"}"  a tool call that arrived whole
//   "args:1:think:{\"thou"         a piece of the arguments of call 1

#include <fmt/format.h>

#include <string>
#include <vector>

#include "ai/providers/provider.hpp"
#include "wire/json.hpp"

namespace ravlin::testing {

class RecordingSink final : public ai::providers::StreamSink {
 public:
  void text(std::string_view piece) override { events.push_back(fmt::format("text:{}", piece)); }
  void restart() override { events.emplace_back("restart"); }
  void tool_call(std::string_view name, const wire::Value* arguments) override {
    events.push_back(arguments ? fmt::format("call:{} {}", name, wire::dump(*arguments))
                               : fmt::format("call:{}", name));
  }
  void arguments(std::size_t index, std::string_view name, std::string_view piece) override {
    events.push_back(fmt::format("args:{}:{}:{}", index, name, piece));
  }

  std::vector<std::string> events;
};

}  // namespace ravlin::testing
