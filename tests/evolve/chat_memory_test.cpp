/*
 * Exercises the bounded chat memory, from single appends to the way a new run reads it back. A
 * store takes entries, drops the oldest once a count or token limit is passed, and hands out its
 * content through snapshot(). An application handle has one shared store, which clearing the
 * evolve session empties, and a run turns the user and assistant entries into its first messages.
 * Several tests also match log lines word for word, so rewording a log message of the store breaks
 * them.
 */
#include "evolve/chat_memory.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "shared_types/evolve.hpp"
#include "state/evolve_state.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::chat_memory {
namespace {

using ai::messages::Role;

ChatMessage entry(Role role, std::string content) { return ChatMessage{role, std::move(content), {}}; }

// Reduces the store to its texts, oldest first, so that a test can compare order and content in
// one step.
std::vector<std::string> contents(const ChatMemoryStore& store) {
  std::vector<std::string> out;
  for (const auto& e : store.snapshot()) out.push_back(e.content);
  return out;
}

TEST(ChatMemory, BlankEntriesAreDropped) {
  InMemoryChatMemoryStore store(10, 4000);
  logging::LogCapture capture;
  // Spaces, newlines and tabs count as blank, not just an empty string.
  store.append(entry(Role::User, " \n\t "));
  EXPECT_TRUE(store.snapshot().empty());
  EXPECT_TRUE(capture.contains("[chat_memory] skipping empty message append"));
}

TEST(ChatMemory, KeepsTheLastTenMessages) {
  InMemoryChatMemoryStore store(10, 4000);
  logging::LogCapture capture;
  for (int i = 0; i < 12; ++i) store.append(entry(i % 2 ? Role::Assistant : Role::User, "m" + std::to_string(i)));
  EXPECT_EQ(contents(store), (std::vector<std::string>{"m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "m11"}));
  int evictions = 0;
  for (const auto& m : capture.messages("ravlin::evolve::chat_memory")) {
    if (m.starts_with("[chat_memory] evicted oldest messages")) {
      // The count before is taken with the new entry already in: the 11th and the 12th append each
      // go from 11 to 10. Ten short texts add up to 10 tokens, so m2 and the longer m10 each count
      // as one.
      EXPECT_EQ(m, "[chat_memory] evicted oldest messages count_before=11 count_after=10 total_tokens_after=10");
      ++evictions;
    }
  }
  // Guards against the loop matching nothing, in which case the check inside it would not run at
  // all.
  EXPECT_EQ(evictions, 2);
  // In this line the count before is taken ahead of the append, so it is 10 rather than 11. The
  // last entry has i = 11, which is odd and so comes from the assistant.
  EXPECT_TRUE(capture.contains(
      "[chat_memory] append role=Assistant before=10 after=10 total_tokens=10 max_messages=10 max_tokens=4000"));
}

TEST(ChatMemory, OversizedEntryPushesOutTheOthersAndIsCut) {
  InMemoryChatMemoryStore store(10, 4000);
  store.append(entry(Role::User, "earlier"));
  store.append(entry(Role::Assistant, "answer"));
  logging::LogCapture capture;
  std::string big;
  for (int i = 0; i < 10000; ++i) big += "\u00e9";  // 10,000 characters, 20,000 bytes
  big += std::string(10000, 'a');                   // 20,000 characters in all
  // The new entry alone is over the token budget, so both earlier ones go although the count limit
  // of 10 is far off, and then the entry itself is cut.
  store.append(entry(Role::User, big));
  const auto kept = store.snapshot();
  ASSERT_EQ(kept.size(), 1u);
  // 4000 tokens allow 16000 bytes, four bytes to a token. Those hold 8000 two-byte characters, the
  // number the log reports, so the cut falls before the first 'a'.
  EXPECT_EQ(kept[0].content.size(), 16000u);
  EXPECT_EQ(kept[0].content, big.substr(0, 16000));  // a whole number of two-byte characters
  EXPECT_TRUE(capture.contains(
      "[chat_memory] truncated single oversized message to fit token budget max_tokens=4000 resulting_chars=8000"));
}

TEST(ChatMemory, TheApplicationsStoreIsSharedAndCleared) {
  testing::TempDir tmp;
  const auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  auto a = session_chat_memory_store(app);
  auto b = session_chat_memory_store(app);
  EXPECT_EQ(a, b);
  // Same folders but a new handle: the store belongs to the handle, not to the directory.
  const auto other = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  EXPECT_NE(session_chat_memory_store(other), a);
  a->append(entry(Role::User, "install vim"));
  EXPECT_EQ(contents(*b), std::vector<std::string>{"install vim"});
  logging::LogCapture capture;
  b->clear();
  EXPECT_TRUE(a->snapshot().empty());
  EXPECT_TRUE(capture.contains("[chat_memory] cleared messages count_before=1 count_after=0"));
}

// The memory forgets when the evolve session starts a new conversation, and
// keeps a conversational thread going.
TEST(ChatMemory, ANewConversationOfTheSessionEmptiesIt) {
  testing::ScopedEnv env;
  // Keeps a value set on the machine from influencing the test.
  env.unset("RAVLIN_APP_DATA_DIR");
  testing::TempDir tmp;
  const auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  const auto memory = session_chat_memory_store(app);
  memory->append(entry(Role::User, "install vim"));

  shared_types::EvolveSession talked;
  talked.last_evolution_state = shared_types::EvolutionState::Conversational;
  state::evolve_state::set_session(app, talked, {});
  EXPECT_EQ(contents(*memory), std::vector<std::string>{"install vim"});

  const auto other = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  const auto other_memory = session_chat_memory_store(other);
  other_memory->append(entry(Role::User, "add git"));

  // The check below uses the pointer taken earlier, so the store has to be emptied in place.
  // Swapping in a new store would leave holders of the old one with stale entries.
  state::evolve_state::clear(app);
  EXPECT_TRUE(memory->snapshot().empty());
  EXPECT_EQ(contents(*other_memory), std::vector<std::string>{"add git"});  // another application's is its own
}

// A new run starts from the memory: user and assistant entries in order as
// permanent entries of iteration 0, tool entries left out; a cleared memory
// restores nothing.
TEST(ChatMemory, RestoresUserAndAssistantEntriesAsTheRunsFirstEntries) {
  InMemoryChatMemoryStore store(10, 4000);
  store.append(entry(Role::User, "install vim"));
  // Sits between the other two, so a wrong filter would show both in the count and at index 1.
  store.append(entry(Role::Tool, "read 12 lines"));
  store.append(entry(Role::Assistant, "Added vim to packages.nix."));
  logging::LogCapture capture;
  const auto restored = restore_historical_evolution_messages(store);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0], (EvolutionMessage{ai::messages::Message::user("install vim"), Retention::permanent(), 0, {}}));
  EXPECT_EQ(restored[1],
            (EvolutionMessage{
                ai::messages::Message::assistant("Added vim to packages.nix."), Retention::permanent(), 0, {}}));
  // The run record's form of a restored entry.
  EXPECT_EQ(
      wire::to_sorted_text(restored[1], wire::Style::Compact),
      R"({"created_iteration":0,"key":null,"message":{"content":"Added vim to packages.nix.","role":"assistant"},)"
      R"("retention":"Permanent"})");
  // Both log lines count the restored entries, so they say 2 and not the 3 that were stored.
  EXPECT_TRUE(capture.contains("[chat_memory] restored provider context messages=2"));
  EXPECT_TRUE(capture.contains("[evolve] restored session chat context messages=2"));

  store.clear();
  EXPECT_TRUE(restore_historical_evolution_messages(store).empty());
}

}  // namespace
}  // namespace ravlin::evolve::chat_memory
