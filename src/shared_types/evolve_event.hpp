#pragma once
// Progress events of a running evolution ("darwin:evolve:event" and the
// "evolve_event" records of the session transcript), their structured
// details, and the structural edit of a Nix file that an "edit" detail
// carries. Written only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared_types/evolve_result.hpp"
#include "wire/record.hpp"

namespace ravlin::shared_types {

enum class EvolveEventType {
  Start,
  Iteration,
  Thinking,
  Reading,
  SearchPackages,
  Editing,
  BuildCheck,
  BuildPass,
  BuildFail,
  ToolCall,
  ApiRequest,
  ApiResponse,
  Complete,
  Error,
  Info,
  Summarizing,
  Question,
  Answered,
  Narration,
  StreamDelta,
};

// Who raised a question: the agent through its question tool, or the run
// itself asking whether to continue after a limit was reached.
enum class QuestionKind { Agent, Checkpoint };

// One structural edit of a Nix file on a dotted attribute path ("system.defaults.dock").
// Written externally tagged: {"add": {"path": ..., "values": [...]}}.
struct FileEditAction {
  // Add the values to the list at the path.
  struct Add {
    std::string path;
    std::vector<std::string> values;
    bool operator==(const Add&) const = default;
  };
  // Remove the values from the list at the path.
  struct Remove {
    std::string path;
    std::vector<std::string> values;
    bool operator==(const Remove&) const = default;
  };
  // Assign a scalar (boolean, string, number or null) to the path.
  struct Set {
    std::string path;
    wire::Value value;
    bool operator==(const Set&) const = default;
  };
  // Create or update the attribute set at the path with these keys and values.
  struct SetAttrs {
    std::string path;
    std::map<std::string, wire::Value> attrs;
    bool operator==(const SetAttrs&) const = default;
  };
  std::variant<Add, Remove, Set, SetAttrs> value = Add{};
  bool operator==(const FileEditAction&) const = default;
};

// A file path with one structural edit: what the structural Nix editor
// carries out. It has no JSON form of its own.
struct SemanticFileEdit {
  std::string file;
  FileEditAction action;
  bool operator==(const SemanticFileEdit&) const = default;
};

// The structured payload of a progress event, written with its `type` first.
struct EvolveEventDetail {
  struct Thinking {
    std::string category;
    std::string text;
    bool operator==(const Thinking&) const = default;
  };
  struct ToolCall {
    std::string tool;
    wire::Value args;
    bool operator==(const ToolCall&) const = default;
  };
  struct SearchPackages {
    std::string query;
    std::vector<std::string> found;
    bool operator==(const SearchPackages&) const = default;
  };
  // `action` is absent (null) for a text edit.
  struct Edit {
    std::string file;
    std::optional<FileEditAction> action;
    bool operator==(const Edit&) const = default;
  };
  struct Build {
    bool pass = false;
    std::uint64_t attempt = 0;
    std::string output;
    bool operator==(const Build&) const = default;
  };
  struct BuildOutput {
    std::string chunk;
    bool operator==(const BuildOutput&) const = default;
  };
  struct StreamDelta {
    std::string text;
    bool operator==(const StreamDelta&) const = default;
  };
  struct StreamReset {
    bool operator==(const StreamReset&) const = default;
  };
  struct Narration {
    std::string text;
    bool operator==(const Narration&) const = default;
  };
  struct Progress {
    std::uint32_t tokens = 0;
    std::uint32_t budget = 0;
    std::uint64_t iteration = 0;
    std::uint64_t limit = 0;
    bool operator==(const Progress&) const = default;
  };
  struct Question {
    std::string text;
    std::optional<std::vector<std::string>> choices;
    QuestionKind kind = QuestionKind::Agent;
    bool operator==(const Question&) const = default;
  };
  struct Answered {
    std::string text;
    bool operator==(const Answered&) const = default;
  };
  std::variant<Thinking, ToolCall, SearchPackages, Edit, Build, BuildOutput, StreamDelta, StreamReset, Narration,
               Progress, Question, Answered>
      value = Thinking{};
  bool operator==(const EvolveEventDetail&) const = default;
};

// One progress event. `detail`, `telemetry` and `conversational_response`
// are left out of the JSON object while absent; `iteration` is written as
// null.
struct EvolveEvent {
  std::string raw;
  std::string summary;
  EvolveEventType event_type = EvolveEventType::Info;
  std::optional<std::uint64_t> iteration;
  std::int64_t timestamp_ms = 0;  // since the start of the run
  std::optional<EvolveEventDetail> detail;
  std::optional<EvolutionTelemetry> telemetry;
  std::optional<std::string> conversational_response;
  bool operator==(const EvolveEvent&) const = default;
};

const wire::EnumInfo<EvolveEventType>& wire_info(wire::Tag<EvolveEventType>);
const wire::EnumInfo<QuestionKind>& wire_info(wire::Tag<QuestionKind>);
const wire::UnionInfo<FileEditAction>& wire_info(wire::Tag<FileEditAction>);
const wire::UnionInfo<EvolveEventDetail>& wire_info(wire::Tag<EvolveEventDetail>);
const wire::RecordInfo<EvolveEvent>& wire_info(wire::Tag<EvolveEvent>);

}  // namespace ravlin::shared_types
