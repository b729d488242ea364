// Which entries each model call sees, and how the conversation is compacted
// when the answer would not fit; every selection and every compacted
// conversation keeps each tool call paired with its answer.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "evolve/agent/context_budget.hpp"
#include "evolve/agent/pairing.hpp"
#include "evolve/agent/retention.hpp"
#include "evolve/agent/tool_calls.hpp"
#include "logging/capture.hpp"
#include "summarize/token_budgets.hpp"
#include "testing/scoped_env.hpp"

namespace ravlin::evolve::agent {
namespace {

using ai::messages::Message;
using retention::MemoryStrategy;
using testing::outline;
using testing::pairing_problems;

struct Call {
  std::string id;
  std::string tool;
  std::optional<std::string> answer;  // none: the call never got one
  std::optional<std::string> key = std::nullopt;
};

// Starts with the system and user texts at indexes 0 and 1, so the first response is at 2 and its
// first answer at 3. Tests use these positions directly, and turn() returns the object so that
// calls can be chained.
class Conversation {
 public:
  Conversation() {
    entries.push_back({Message::system("S"), Retention::permanent(), 0, std::nullopt});
    entries.push_back({Message::user("U"), Retention::permanent(), 0, std::nullopt});
  }
  // One model response of the iteration with its calls, answered as the
  // agent answers them.
  Conversation& turn(std::uint64_t iteration, std::vector<Call> calls, std::optional<std::string> text = {}) {
    std::vector<ai::messages::ToolCall> tool_calls;
    for (const Call& c : calls) tool_calls.push_back({c.id, c.tool, "{}"});
    entries.push_back(
        {Message::assistant(std::move(text), std::move(tool_calls)), Retention::permanent(), iteration, std::nullopt});
    // A call without an answer stays in the assistant message and gets no entry here, which leaves
    // the gap that the selection has to fill. The retention of a result comes from
    // store_tool_result, not from this helper.
    for (const Call& c : calls) {
      if (!c.answer) continue;
      entries.push_back(tool_calls::store_tool_result(Message::tool(c.id, *c.answer), c.tool, iteration, c.key));
    }
    return *this;
  }
  std::vector<EvolutionMessage> entries;
};

const std::string kOmitted(retention::kOmittedAnswer);
const std::string kNotRun(retention::kNotRunAnswer);

// The strategy is passed explicitly, so these cases do not depend on the environment. Each
// selection is checked for pairing before it is returned as lines such as "assistant:text|id1,id2"
// and "tool:id=answer".
std::vector<std::string> sent(const Conversation& c, std::uint64_t iteration, bool build_ran,
                              MemoryStrategy strategy = MemoryStrategy::Retention) {
  const auto selected = retention::filter_evolution_messages(c.entries, iteration, build_ran, strategy);
  EXPECT_EQ(pairing_problems(selected), std::vector<std::string>{});
  return outline(selected);
}

TEST(Retention, SelectionTable) {
  // A build result (kept one iteration) from iteration 1.
  Conversation builds;
  builds.turn(1, {{"b1", "build_check", "PASSED", "build_check_1"}});
  const std::vector<std::string> with_build = {"system", "user:U", "assistant:|b1", "tool:b1=PASSED"};
  // The result is from iteration 1 and lasts one more: it is sent at 1 and 2, and at 3 it gives
  // way to the placeholder. Its call is still sent, so the answer cannot simply vanish.
  const std::vector<std::string> build_gone = {"system", "user:U", "assistant:|b1", "tool:b1=" + kOmitted};
  EXPECT_EQ(sent(builds, 1, true), with_build);
  EXPECT_EQ(sent(builds, 2, true), with_build);
  EXPECT_EQ(sent(builds, 3, true), build_gone);
  EXPECT_EQ(sent(builds, 9, true, MemoryStrategy::None), with_build);

  // Two whole reads of one file: only the newer result is sent.
  Conversation reads;
  // The shared key a.nix is what links the two reads and lets the newer one replace the older.
  reads.turn(2, {{"r1", "read_file", "v1", "a.nix"}}).turn(3, {{"r2", "read_file", "v2", "a.nix"}});
  EXPECT_EQ(sent(reads, 3, false), (std::vector<std::string>{"system", "user:U", "assistant:|r1", "tool:r1=" + kOmitted,
                                                             "assistant:|r2", "tool:r2=v2"}));

  // Thoughts made before the first build check go once a build has run.
  Conversation thoughts;
  thoughts.turn(1, {{"t1", "think", "T1", "think_1"}})
      .turn(2, {{"b2", "build_check", "FAILED", "build_check_2"}})
      .turn(3, {{"t3", "think", "T3", "think_3"}});
  // At iteration 3 the build result is one iteration old and still sent. t3 came after that build
  // and stays, while t1 came before it.
  EXPECT_EQ(sent(thoughts, 3, true),
            (std::vector<std::string>{"system", "user:U", "assistant:|t1", "tool:t1=" + kOmitted, "assistant:|b2",
                                      "tool:b2=FAILED", "assistant:|t3", "tool:t3=T3"}));
  EXPECT_EQ(sent(thoughts, 3, false)[3], "tool:t1=T1");  // no build ran: kept

  // The rest of a response after a refused done was never run.
  Conversation refused;
  refused.turn(4, {{"d1", "done", "refused"}, {"r9", "read_file", std::nullopt}}, "Finishing.");
  EXPECT_EQ(sent(refused, 4, false), (std::vector<std::string>{"system", "user:U", "assistant:Finishing.|d1,r9",
                                                               "tool:d1=refused", "tool:r9=" + kNotRun}));
  // The missing answer is filled in under the None strategy too, so pairing does not depend on the
  // retention rules.
  EXPECT_EQ(sent(refused, 4, false, MemoryStrategy::None)[4], "tool:r9=" + kNotRun);

  // An answer without its call is never sent.
  Conversation orphan;
  // Added directly, because turn() would put a call in front of the answer.
  orphan.entries.push_back(tool_calls::store_tool_result(Message::tool("x", "stray"), "think", 1, std::nullopt));
  EXPECT_EQ(sent(orphan, 1, false), (std::vector<std::string>{"system", "user:U"}));
}

TEST(Retention, TheStrategyComesFromTheEnvironment) {
  ravlin::testing::ScopedEnv env;
  Conversation builds;
  builds.turn(1, {{"b1", "build_check", "PASSED", "build_check_1"}});
  env.set("RAVLIN_EVOLUTION_MEMORY_STRATEGY", "none");
  EXPECT_EQ(outline(retention::filter_evolution_messages(builds.entries, 9, true)).back(), "tool:b1=PASSED");
  // The value is matched with its exact case: "None" does not switch retention off, so the result
  // from iteration 1 is gone at iteration 9.
  env.set("RAVLIN_EVOLUTION_MEMORY_STRATEGY", "None");
  EXPECT_EQ(outline(retention::filter_evolution_messages(builds.entries, 9, true)).back(), "tool:b1=" + kOmitted);
}

// Text that counts as many input tokens as its length suggests.
std::string bulky(std::size_t bytes) {
  std::string text;
  // The numbers vary, beginning 0 7919 15838, so the text is not one short pattern repeated. The
  // product would overflow an int past i = 271181, far beyond what the 80000 bytes used here need.
  for (int i = 0; text.size() < bytes; ++i) text += std::to_string(i * 7919 % 100003) + " ";
  text.resize(bytes);
  return text;
}

// "llama3" has a context window of 16384 tokens.
constexpr std::string_view kModel = "llama3";

TEST(CompletionBudget, EstimateText) {
  const std::vector<Message> messages = {
      Message::system("S"), Message::user("U"),
      Message::assistant("thinking", std::vector<ai::messages::ToolCall>{{"c1", "read_file", R"({"path":"a"})"}}),
      Message::tool("c1", "body"), Message::assistant(std::nullopt)};
  // Text and tool name run together, as in "thinkingread_file". The name, the arguments and the
  // message itself each end with a newline, and a message with no content still adds its own.
  EXPECT_EQ(context_budget::estimate_messages_prompt_text(messages),
            "S\nU\nthinking"
            "read_file\n{\"path\":\"a\"}\n\nbody\n\n");
}

TEST(CompletionBudget, RoomIsGrantedUpToTheLimit) {
  Conversation small;
  small.turn(1, {{"c1", "read_file", "short", "a.nix"}});
  auto before = small.entries;
  // A limit below 1024 is granted only whole.
  EXPECT_EQ(context_budget::ensure_meaningful_completion_budget(small.entries, 1, false, kModel, 512,
                                                                MemoryStrategy::Retention),
            512u);
  // A limit beyond the window: whatever room there is, once it reaches 1024.
  const auto granted = context_budget::ensure_meaningful_completion_budget(small.entries, 1, false, kModel, 32768,
                                                                           MemoryStrategy::Retention);
  ASSERT_TRUE(granted);
  EXPECT_GE(*granted, 1024u);
  EXPECT_LT(*granted, 16384u);
  std::vector<Message> active;
  for (const auto& e : small.entries) active.push_back(e.message);
  // Nothing is filtered out at iteration 1, so all entries form the prompt, and the grant must
  // equal what the allocation function gives for that same text.
  EXPECT_EQ(*granted, summarize::token_budgets::compute_token_allocation(
                          context_budget::estimate_messages_prompt_text(active), 32768, 16384)
                          .output_cap);
  EXPECT_EQ(small.entries, before);  // nothing was dropped
}

TEST(CompletionBudget, CompactionDropsTheOldestKeyedResults) {
  logging::LogCapture capture;
  Conversation c;
  c.turn(1, {{"c1", "read_file", bulky(60000), "big.nix"}})                                  // alone, no text: both go
      .turn(2, {{"c2", "read_file", bulky(2000), "two.nix"}, {"c3", "search_code", "T"}})    // two calls
      .turn(3, {{"c4", "read_file", bulky(60000), "three.nix"}}, "Reading the third file.")  // text: the call stays
      .turn(4, {{"c5", "search_code", "matches"}});
  // Keyed results are dropped from the oldest on. An answer of 4096 tokens leaves 12288 of the
  // 16384 for input, while 60000 bytes are about 15000 tokens at four bytes each, so c1 and c4
  // both have to go. c2 is small but older than c4, so it goes too. c3 and c5 have no key and
  // stay.
  const auto budget = context_budget::ensure_meaningful_completion_budget(c.entries, 4, false, kModel, 4096,
                                                                          MemoryStrategy::Retention);
  ASSERT_TRUE(budget) << budget.error().message();
  EXPECT_EQ(*budget, 4096u);
  // c1 was the sole call of a response without text, so call and answer both disappear. The other
  // two become placeholders, because c2 shares its response with c3 and the response of c4 has
  // text to keep.
  EXPECT_EQ(outline(c.entries), (std::vector<std::string>{"system", "user:U", "assistant:|c2,c3", "tool:c2=" + kOmitted,
                                                          "tool:c3=T", "assistant:Reading the third file.|c4",
                                                          "tool:c4=" + kOmitted, "assistant:|c5", "tool:c5=matches"}));
  EXPECT_EQ(pairing_problems(c.entries), std::vector<std::string>{});
  // A replaced result has no key left, so it is never picked again.
  EXPECT_FALSE(c.entries[3].key);
  int drops = 0;
  for (const auto& line : capture.messages("ravlin::evolve::context_budget")) {
    EXPECT_TRUE(line.starts_with("Context pressure: dropped oldest keyed tool result to free completion budget (had "))
        << line;
    ++drops;
  }
  EXPECT_EQ(drops, 3);
}

TEST(CompletionBudget, FailsWhenNothingCanBeDropped) {
  Conversation c;
  // Index 1 is the user text, which has no key and so cannot be dropped. At four bytes per token
  // it takes 20000 tokens, more than the whole window.
  c.entries[1].message = Message::user(bulky(80000));
  c.turn(1, {{"c1", "search_code", "unkeyed"}});
  const auto before = c.entries;
  const auto budget = context_budget::ensure_meaningful_completion_budget(c.entries, 1, false, kModel, 4096,
                                                                          MemoryStrategy::Retention);
  ASSERT_FALSE(budget);
  std::vector<Message> active;
  for (const auto& e : c.entries) active.push_back(e.message);
  // The user text and the small entries add up to 80027 bytes, which the message reports as 20006
  // tokens, since the division rounds down.
  const std::size_t bytes = context_budget::estimate_messages_prompt_text(active).size();
  EXPECT_EQ(budget.error().message(),
            fmt::format("Context window is full ({}/16384 tokens estimated for input) with only 0 completion tokens "
                        "left. Compaction could not free enough room for a meaningful response. Try a shorter prompt "
                        "or a model with a larger context window.",
                        bytes / 4));
  EXPECT_EQ(c.entries, before);
}

TEST(CompletionBudget, GivesUpAfterThirtyTwoDrops) {
  Conversation c;
  for (int i = 1; i <= 40; ++i) {
    const std::string id = "c" + std::to_string(i);
    // The keys all differ, so no thought replaces another. At about 5000 tokens each, the 40 of
    // them need roughly 200000.
    c.turn(static_cast<std::uint64_t>(i), {{id, "think", bulky(20000), "think_" + std::to_string(i)}});
  }
  const auto budget = context_budget::ensure_meaningful_completion_budget(c.entries, 40, false, kModel, 4096,
                                                                          MemoryStrategy::Retention);
  ASSERT_FALSE(budget);
  // The text differs from the failure above because droppable results remain: the limit on drops
  // ended the work, with eight thoughts, about 40000 tokens, still too much for the window.
  EXPECT_EQ(budget.error().message(),
            "Context window remained too full after compaction; stopping before sending a truncated-completion "
            "request.");
  // Two opening entries plus a call and an answer for each of the eight remaining thoughts make
  // 18. The drops made before giving up are not undone.
  EXPECT_EQ(c.entries.size(), 2u + 2u * 8u);  // 32 of the 40 thoughts went with their calls
  EXPECT_EQ(pairing_problems(c.entries), std::vector<std::string>{});
}

}  // namespace
}  // namespace ravlin::evolve::agent
