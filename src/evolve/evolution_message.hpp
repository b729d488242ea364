#pragma once
// One entry of a run's conversation: the message, how long it stays in the
// context sent to the model, the iteration that added it and its retention
// key. The run owns the ordered list of entries; the message list of each
// provider call is built from it afresh.
//
// JSON (the run record's `messages` list holds one object per entry):
// {"created_iteration": n, "key": text or null, "message": {...},
//  "retention": "Permanent" or {"Recent": {"keep_iterations": n}}}.
// The record holds generic values (`wire::to_value(entry)`), so every object
// lists its members in byte order of the keys.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ai/messages.hpp"
#include "wire/record.hpp"

namespace ravlin::evolve {

// How long an entry stays in the context sent to the model.
struct Retention {
  // Always sent.
  struct Permanent {
    bool operator==(const Permanent&) const = default;
  };
  // Sent while (current iteration - the entry's iteration) <= keep_iterations.
  struct Recent {
    std::uint64_t keep_iterations = 0;
    bool operator==(const Recent&) const = default;
  };
  std::variant<Permanent, Recent> value = Permanent{};

  static constexpr Retention permanent() { return Retention{Permanent{}}; }
  static constexpr Retention recent(std::uint64_t keep_iterations) { return Retention{Recent{keep_iterations}}; }

  bool operator==(const Retention&) const = default;
};

struct EvolutionMessage {
  ai::messages::Message message;
  Retention retention;
  // The iteration that added it; 0 for entries restored from the chat memory.
  std::uint64_t created_iteration = 0;
  // Among entries with one key only the newest is sent: "build_check_<n>"
  // for build results, "think_<n>" for thoughts, the file path for
  // whole-file reads.
  std::optional<std::string> key;

  bool operator==(const EvolutionMessage&) const = default;
};

const wire::RecordInfo<EvolutionMessage>& wire_info(wire::Tag<EvolutionMessage>);

}  // namespace ravlin::evolve

namespace ravlin::wire {

// "Permanent", or {"Recent": {"keep_iterations": n}}.
template <>
struct Codec<evolve::Retention> {
  static void write(std::string& out, const evolve::Retention& v);
  static Value to_value(const evolve::Retention& v);
  static ReadResult<void> read(Reader& in, evolve::Retention& out);
  static DataType describe(TypeCollection&) { return DataType::of(DataType::Kind::Any); }
  // "Permanent" or "Recent { keep_iterations: 3 }".
  static void debug(std::string& out, const evolve::Retention& v);
};

}  // namespace ravlin::wire
