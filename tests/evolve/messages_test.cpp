/*
 * Pins the texts that chat messages and the evolution entries around them turn into, and reads
 * them back. A message has a form with its role first and one with its keys in byte order; an
 * evolution entry is turned into a wire value first, whose dump is sorted too. The tables pair a
 * value with its literal JSON, so a renamed, moved or dropped field fails a row. The debug texts
 * and the refused retention shapes are checked apart from the tables.
 */
#include "ai/messages.hpp"

#include <gtest/gtest.h>

#include "evolve/evolution_message.hpp"

namespace ravlin::evolve {
namespace {

using ai::messages::Message;
using ai::messages::ToolCall;

// The arguments are JSON kept as a string, so the expected texts hold them quoted and escaped, not
// as a nested object.
const ToolCall kRead{"call_1", "read_file", R"({"path":"flake.nix"})"};

struct MessageCase {
  const char* name;
  Message message;
  const char* log_form;     // "role" first, declared order
  const char* record_form;  // keys in byte order
};

// An assistant's missing content is written as null, a missing call list is left out, and an empty
// call list is written as [].
TEST(Messages, BothJsonForms) {
  const std::vector<MessageCase> cases = {
      {"system", Message::system("You edit Nix."), R"({"role":"system","content":"You edit Nix."})",
       R"({"content":"You edit Nix.","role":"system"})"},
      {"user", Message::user("add git"), R"({"role":"user","content":"add git"})",
       R"({"content":"add git","role":"user"})"},
      {"assistant text only", Message::assistant("Done."), R"({"role":"assistant","content":"Done."})",
       R"({"content":"Done.","role":"assistant"})"},
      {"assistant calls only", Message::assistant(std::nullopt, std::vector<ToolCall>{kRead}),
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","name":"read_file","arguments":"{\"path\":\"flake.nix\"}"}]})",
       R"({"content":null,"role":"assistant","tool_calls":[{"arguments":"{\"path\":\"flake.nix\"}","id":"call_1","name":"read_file"}]})"},
      {"assistant empty call list", Message::assistant("x", std::vector<ToolCall>{}),
       R"({"role":"assistant","content":"x","tool_calls":[]})",
       R"({"content":"x","role":"assistant","tool_calls":[]})"},
      {"tool answer", Message::tool("call_1", "{ }"), R"({"role":"tool","tool_call_id":"call_1","content":"{ }"})",
       R"({"content":"{ }","role":"tool","tool_call_id":"call_1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::to_text(c.message), c.log_form) << c.name;
    EXPECT_EQ(wire::to_sorted_text(c.message), c.record_form) << c.name;
    // Reading back must keep a missing call list apart from an empty one; both have a row above.
    EXPECT_EQ(wire::from_text<Message>(c.log_form).value(), c.message) << c.name;
  }
}

TEST(Messages, DebugTextNamesTheVariantAndItsFields) {
  EXPECT_EQ(wire::debug_text(Message::assistant("Hi")), R"(Assistant { content: Some("Hi"), tool_calls: None })");
  EXPECT_EQ(wire::debug_text(Message::tool("c", "ok")), R"(Tool { tool_call_id: "c", content: "ok" })");
  EXPECT_EQ(wire::debug_text(kRead),
            R"(ToolCall { id: "call_1", name: "read_file", arguments: "{\"path\":\"flake.nix\"}" })");
  // The role name is capitalized here, unlike the lowercase role in the JSON.
  EXPECT_EQ(ai::messages::role_name(ai::messages::Role::Assistant), "Assistant");
}

// A retention without data is a bare string, one with data an object named after it; an absent key
// is written as null.
TEST(EvolutionMessages, RecordFormHasSortedKeysAtEveryDepth) {
  struct Case {
    const char* name;
    EvolutionMessage entry;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"restored from the chat memory",
       {Message::user("hello"), Retention::permanent(), 0, std::nullopt},
       R"({"created_iteration":0,"key":null,"message":{"content":"hello","role":"user"},"retention":"Permanent"})"},
      {"recent build result",
       {Message::tool("call_1", "passed"), Retention::recent(3), 4, "build_check_4"},
       R"({"created_iteration":4,"key":"build_check_4","message":{"content":"passed","role":"tool","tool_call_id":"call_1"},"retention":{"Recent":{"keep_iterations":3}}})"},
      {"assistant with a call",
       {Message::assistant(std::nullopt, std::vector<ToolCall>{kRead}), Retention::permanent(), 2, std::nullopt},
       R"({"created_iteration":2,"key":null,"message":{"content":null,"role":"assistant","tool_calls":[{"arguments":"{\"path\":\"flake.nix\"}","id":"call_1","name":"read_file"}]},"retention":"Permanent"})"},
  };
  for (const auto& c : cases) {
    const wire::Value value = wire::to_value(c.entry);
    EXPECT_EQ(wire::dump(value), c.json) << c.name;
    EXPECT_EQ(wire::from_value<EvolutionMessage>(value).value(), c.entry) << c.name;
  }
  EXPECT_EQ(wire::debug_text(Retention::recent(3)), "Recent { keep_iterations: 3 }");
  EXPECT_EQ(wire::debug_text(Retention::permanent()), "Permanent");
}

TEST(EvolutionMessages, RetentionReaderRefusesOtherShapes) {
  // In order: a name in the wrong case, a missing count, a negative count, an extra key beside the
  // variant, and a bare number.
  for (const char* text : {R"("permanent")", R"({"Recent":{}})", R"({"Recent":{"keep_iterations":-1}})",
                           R"({"Recent":{"keep_iterations":1},"x":1})", "3"}) {
    const auto read = wire::from_text<Retention>(text);
    EXPECT_FALSE(read) << text;
  }
}

}  // namespace
}  // namespace ravlin::evolve
