/*
 * Keeps a bounded list of chat messages and turns it into context for a later run. Appending
 * evicts from the front until the message and token limits hold; readers work on a copy taken
 * under the same mutex, so converting it needs no lock. The application's store is created on
 * first request and emptied when a new conversation starts.
 */
#include "evolve/chat_memory.hpp"

#include "logging/log.hpp"
#include "state/evolve_state.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::chat_memory {

namespace {

constexpr std::string_view kTarget = "ravlin::evolve::chat_memory";

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t char_count(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

// Four characters make a token, rounded up: 5 characters give (5 + 3) / 4 = 2, and empty text
// gives 0.
std::size_t estimate_tokens(const std::string& content) { return (char_count(content) + 3) / 4; }

// The caller must hold mu_, as append does.
std::size_t InMemoryChatMemoryStore::total_tokens_locked() const {
  std::size_t total = 0;
  for (const auto& entry : entries_) total += estimate_tokens(entry.content);
  return total;
}

void InMemoryChatMemoryStore::append(ChatMessage entry) {
  if (utils::trim_unicode(entry.content).empty()) {
    logging::debug(kTarget, "[chat_memory] skipping empty message append");
    return;
  }
  // Copied now because the entry is moved into the list before the last log line needs its role.
  const ai::messages::Role role = entry.role;
  std::lock_guard lock(mu_);
  const std::size_t before = entries_.size();
  entries_.push_back(std::move(entry));
  const std::size_t after_push = entries_.size();

  while (entries_.size() > max_messages_) entries_.pop_front();
  std::size_t total = total_tokens_locked();
  // Stops at one entry, so the newest message survives even when it exceeds the budget alone; it
  // is shortened below instead.
  while (entries_.size() > 1 && total > max_tokens_) {
    entries_.pop_front();
    total = total_tokens_locked();
  }
  if (total > max_tokens_ && entries_.size() == 1) {
    std::string& content = entries_.front().content;
    // A character takes at least one byte, so this many bytes cannot exceed the budget: 4000
    // tokens allow 16000 bytes, at most 16000 characters, which is 4000 tokens again. The loop
    // then steps back to a character's first byte, so none is cut in half.
    std::size_t cut = std::min(content.size(), max_tokens_ * 4);
    while (cut > 0 && cut < content.size() && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
    content.resize(cut);
    total = total_tokens_locked();
    logging::debug(kTarget,
                   "[chat_memory] truncated single oversized message to fit token budget max_tokens={} "
                   "resulting_chars={}",
                   max_tokens_, char_count(content));
  }
  if (entries_.size() < after_push) {
    logging::debug(kTarget,
                   "[chat_memory] evicted oldest messages count_before={} count_after={} total_tokens_after={}",
                   after_push, entries_.size(), total);
  }
  logging::debug(kTarget,
                 "[chat_memory] append role={} before={} after={} total_tokens={} max_messages={} max_tokens={}",
                 ai::messages::role_name(role), before, entries_.size(), total, max_messages_, max_tokens_);
}

std::vector<ChatMessage> InMemoryChatMemoryStore::snapshot() const {
  std::lock_guard lock(mu_);
  logging::debug(kTarget, "[chat_memory] snapshot count={}", entries_.size());
  return {entries_.begin(), entries_.end()};
}

void InMemoryChatMemoryStore::clear() {
  std::lock_guard lock(mu_);
  const std::size_t before = entries_.size();
  entries_.clear();
  logging::debug(kTarget, "[chat_memory] cleared messages count_before={} count_after=0", before);
}

std::vector<ai::messages::Message> to_provider_context_messages(const ChatMemoryStore& store) {
  std::vector<ai::messages::Message> out;
  for (ChatMessage& entry : store.snapshot()) {
    switch (entry.role) {
      case ai::messages::Role::User:
        out.push_back(ai::messages::Message::user(std::move(entry.content)));
        break;
      case ai::messages::Role::Assistant:
        out.push_back(ai::messages::Message::assistant(std::move(entry.content)));
        break;
      // Left out, because the assistant messages are rebuilt from their text alone and a tool
      // answer would have no call to belong to.
      case ai::messages::Role::Tool:
        break;
    }
  }
  logging::debug(kTarget, "[chat_memory] restored provider context messages={}", out.size());
  return out;
}

std::vector<EvolutionMessage> restore_historical_evolution_messages(const ChatMemoryStore& store) {
  std::vector<EvolutionMessage> out;
  for (ai::messages::Message& message : to_provider_context_messages(store)) {
    out.push_back(EvolutionMessage{std::move(message), Retention::permanent(), 0, std::nullopt});
  }
  logging::debug("ravlin::evolve", "[evolve] restored session chat context messages={}", out.size());
  return out;
}

namespace {
// The application's memory, in its managed state.
struct SessionMemory {
  std::shared_ptr<ChatMemoryStore> store = std::make_shared<InMemoryChatMemoryStore>(10, 4000);
};
}  // namespace

std::shared_ptr<ChatMemoryStore> session_chat_memory_store(const platform::AppHandle& app) {
  if (auto existing = app.try_state<SessionMemory>()) return existing->store;
  auto created = std::make_shared<SessionMemory>();
  // Two first callers may race: only the one registered first follows the
  // session. A memory not yet created holds nothing to forget.
  if (app.manage(created)) {
    // The callback holds its own share of the store, so the store stays valid for as long as the
    // callback is registered.
    state::evolve_state::on_new_conversation(app, [store = created->store] { store->clear(); });
  }
  // Looked up again instead of returning `created`, so that a caller who lost the race gets the
  // registered store and not its own unused one.
  return app.try_state<SessionMemory>()->store;
}

}  // namespace ravlin::evolve::chat_memory
