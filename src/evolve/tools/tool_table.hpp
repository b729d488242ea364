#pragma once
// The agent's tool set: the definitions offered to the model, in their fixed
// order, what the agent needs to know of each tool (its traits), and the
// dispatch of one tool call by its exact name.
//
// A call's arguments are first coerced to the tool's parameters schema
// (arg_coercion.hpp); the tool then runs synchronously on the calling thread
// with a context that holds the run's settings and the coerced arguments,
// and returns what it did as a ToolResult, or an error whose top-level
// message the agent shows the model.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/messages.hpp"
#include "evolve/ensure_secret/workflow.hpp"
#include "evolve/evolution_message.hpp"
#include "evolve/search_packages/search_packages.hpp"
#include "platform/app.hpp"
#include "shared_types/evolve.hpp"
#include "shared_types/evolve_event.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::gitignore {
class GitignoreChecker;
}

namespace ravlin::evolve::tools {

// Receives build output as it arrives, one or more whole lines at a time.
using OutputSink = std::function<void(std::string_view)>;

// What stays the same for every tool call of one run.
struct ToolEnvironment {
  std::filesystem::path repository_root{};               // every file path a tool takes is relative to it
  std::filesystem::path config_dir{};                    // the flake; `nix` runs there
  std::string host_attr{};                               // the darwinConfigurations attribute being built
  const gitignore::GitignoreChecker* checker = nullptr;  // none: nothing counts as ignored
  const OutputSink* output = nullptr;                    // build output, when someone listens
  bool auto_format = false;                              // structural Nix edits run the formatter afterwards
  std::stop_token cancel{};                              // the run's cancel request (the build check ends on it)
  const platform::AppHandle* app = nullptr;              // the application (its option-documentation index)
};

// What one tool's execute receives: the run's settings and the call's
// arguments after coercion.
struct ToolContext {
  const ToolEnvironment& env;
  const wire::Value& args;
};

// The result of one successful tool run.
struct ToolResult {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Done {
    std::string summary;
    bool operator==(const Done&) const = default;
  };
  struct FileEdit {
    shared_types::FileEdit edit;
    bool operator==(const FileEdit&) const = default;
  };
  struct BuildCheck {
    std::string message;  // for the model
    std::string stdout_text;
    std::string stderr_text;
    bool passed = false;
    bool operator==(const BuildCheck&) const = default;
  };
  struct Think {
    std::string category;
    std::string thought;
    bool operator==(const Think&) const = default;
  };
  struct SemanticEdit {
    shared_types::SemanticFileEdit edit;  // the file path as sent
    bool operator==(const SemanticEdit&) const = default;
  };
  struct Secret {
    ensure_secret::EnsureSecretResult secret;
    bool operator==(const Secret&) const = default;
  };
  struct PackageList {
    std::vector<search_packages::SearchPackageResult> packages;  // in result order
    bool operator==(const PackageList&) const = default;
  };
  struct Question {
    std::string question;
    std::optional<std::vector<std::string>> choices;
    bool operator==(const Question&) const = default;
  };

  std::variant<Text, Done, FileEdit, BuildCheck, Think, SemanticEdit, Secret, PackageList, Question> value = Text{};

  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const ToolResult&) const = default;
};

// How a call of a tool is named for the user from its arguments.
struct CallLabel {
  enum class Shown {
    Quoted,    // the trimmed text cut to 60 bytes, between single quotes
    FileName,  // the part of the trimmed text after its last "/"
  };
  // The argument that names what the call works on; none: the call is shown
  // by the tool's label alone.
  std::string_view key = {};
  // The text with the argument in place of {}: "Reading {}...".
  std::string_view format = {};
  Shown shown = Shown::Quoted;
  // A value of the argument that names nothing in particular.
  std::string_view unless = {};
};

// What the agent needs to know of a tool besides its definition and body.
struct ToolTraits {
  // Its calls only read: one repeated with identical arguments soon after is
  // answered with a nudge instead of being run again.
  bool read_only = false;
  // It changes the configuration: the run counts as having made an edit.
  bool edits = false;
  // After it, what earlier calls read may be stale: the record of read-only
  // calls (for repeats) starts afresh.
  bool resets_repeats = false;
  // It reads the file its "path" names: the call is shown as reading it,
  // and a read without a line range is keyed by the path, so that a later
  // whole read of the same file replaces its answer in what the model is
  // sent.
  bool reads_file = false;
  // How long its answers stay in what the model is sent.
  Retention retention = Retention::permanent();
  // What the user is shown while it runs ("Reading file..."); empty for a
  // tool that shows nothing of its own (`think`).
  std::string_view label = {};
  // Its call as named from the arguments ("Reading flake.nix...").
  CallLabel call_label = {};
  // Hides the secret text its arguments may hold, in the copy of them that is
  // logged, recorded, shown and run; none when they hold none.
  void (*redact_arguments)(wire::Value& arguments) = nullptr;
  // Where its arguments hold paths of the repository (file paths and the
  // glob patterns paths are matched with), as JSON pointers ("/path",
  // "/inject/file"); a call whose path holds a NUL is refused before it runs.
  std::span<const std::string_view> path_arguments{};
};

// The traits of the tool of this exact name; the defaults above for a name
// no tool has.
const ToolTraits& tool_traits(std::string_view tool_name);

// What the user is shown while a call of the named tool runs: the tool's
// label; none for a tool without one (`think`); "Using {name} tool..." for a
// name no tool has.
std::optional<std::string> tool_action_label(std::string_view tool_name);

// The summary of a call's progress event: the tool's call label when the
// argument it names is a text that is not blank once trimmed (nor the value
// that names nothing), else the action label, else "Thinking...".
std::string tool_call_summary(std::string_view tool_name, const wire::Value& args);

// The tool definitions in their fixed order, without the tools named in
// `excluded` (exact, case-sensitive names; unknown names are ignored). Each
// definition is built afresh.
std::vector<ai::messages::Tool> create_tools(const std::vector<std::string>& excluded);

// The error of a call whose name is no tool's: "Unknown tool: <name>", with
// the name as its payload.
struct UnknownTool {
  std::string name;
  bool operator==(const UnknownTool&) const = default;
};
Error unknown_tool(std::string_view tool_name);

// Runs one tool call: coerces a copy of `args` to the named tool's schema and
// dispatches on the exact name. A path argument holding a NUL fails the call
// with "<tool>: the path <quoted> holds a NUL character, which no file name
// can hold; ..." before the tool runs (the system would cut the path there,
// so what the tool judged and what it wrote would differ). A tool's error
// passes through unchanged; a name that matches no tool fails with
// unknown_tool(name). Every tool is dispatched, also one that create_tools
// left out for the run.
Result<ToolResult> execute_tool(const ToolEnvironment& env, std::string_view tool_name, const wire::Value& args);

}  // namespace ravlin::evolve::tools
