#pragma once
// The short memory that consecutive runs of one session share: the last few
// requests and answers, kept in memory per application (empty after every
// start) and emptied whenever the evolve session starts a new conversation.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/messages.hpp"
#include "evolve/evolution_message.hpp"
#include "platform/app.hpp"

namespace ravlin::evolve::chat_memory {

struct ChatMessage {
  ai::messages::Role role = ai::messages::Role::User;
  std::string content;
  std::chrono::system_clock::time_point recorded_at;
  bool operator==(const ChatMessage&) const = default;
};

// A store does its own locking; users share it through a shared handle.
class ChatMemoryStore {
 public:
  virtual ~ChatMemoryStore() = default;
  virtual void append(ChatMessage entry) = 0;
  // Copies of the entries, oldest first.
  virtual std::vector<ChatMessage> snapshot() const = 0;
  virtual void clear() = 0;
};

// At most `max_messages` entries and, with more than one entry, at most
// `max_tokens` estimated tokens (a quarter of the characters, rounded up);
// the oldest entries go first, and a single oversized entry is cut.
class InMemoryChatMemoryStore final : public ChatMemoryStore {
 public:
  InMemoryChatMemoryStore(std::size_t max_messages, std::size_t max_tokens)
      : max_messages_(max_messages), max_tokens_(max_tokens) {}

  void append(ChatMessage entry) override;
  std::vector<ChatMessage> snapshot() const override;
  void clear() override;

 private:
  std::size_t total_tokens_locked() const;

  const std::size_t max_messages_;
  const std::size_t max_tokens_;
  mutable std::mutex mu_;
  std::deque<ChatMessage> entries_;
};

// Estimated tokens of a text: its characters divided by 4, rounded up.
std::size_t estimate_tokens(const std::string& content);

// A new handle to the application's memory (10 messages, 4000 tokens),
// created on first use; from then on every new conversation of the evolve
// session empties it.
std::shared_ptr<ChatMemoryStore> session_chat_memory_store(const platform::AppHandle& app);

// The memory as conversation messages, oldest first: user entries as user
// messages, assistant entries as assistant text without tool calls; tool
// entries are left out.
std::vector<ai::messages::Message> to_provider_context_messages(const ChatMemoryStore& store);

// The first entries of a new run's conversation: the memory's messages,
// each kept for the whole run (permanent, iteration 0, no key).
std::vector<EvolutionMessage> restore_historical_evolution_messages(const ChatMemoryStore& store);

}  // namespace ravlin::evolve::chat_memory
