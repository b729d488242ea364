#pragma once
// The frame every shell command shares: how a call arrives (a name and one
// JSON argument object with camelCase keys), how its arguments are read, how
// its answer leaves (one JSON value as text, or one error text: the
// top-level message of the body's error), how a failure reaches the log
// (once), and the table of every command: its row of the index (index.hpp)
// and its body.
//
// Bodies are grouped by the module that serves them; each group declares its
// commands, row and body together, in its own file under table/ (see
// DEVELOPERS.md, "Commands"), so no list of all commands is ever edited by
// hand.

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/index.hpp"
#include "platform/app.hpp"
#include "platform/bridge.hpp"
#include "utils/error.hpp"
#include "wire/codec.hpp"
#include "wire/json.hpp"
#include "wire/record.hpp"

namespace ravlin::commands {

// What a command answers: its JSON result as text, or its error text.
using Answer = platform::CommandResult;

// What a body answers before it leaves the frame: its JSON result as text,
// or its error with the whole chain. The frame turns it into the Answer,
// where an error is its top-level message only (invoke_entry).
using Reply = Result<std::string>;

// The log target of the frame's own lines.
inline constexpr std::string_view kFrameLogTarget = "ravlin::commands";

// The payload of an argument's failure to read ("invalid args ..."): the
// frame's answer before the body ran, which is not logged.
struct InvalidArgs {
  bool operator==(const InvalidArgs&) const = default;
};

// The argument object of one call. Each argument is read by its key; a
// failure reads "invalid args `{key}` for command `{command}`: {reason}" and
// comes before the body runs. An optional argument given as null counts as
// absent; a required one must be present (null counts as missing) with the
// right JSON type. An argument whose record refuses a repeated key
// (wire::input_keys) is read from the text with every key unique; any other
// keeps the later of two values, unless the binding asks otherwise.
class Args {
 public:
  // `text` is the JSON text the front end sent. Text that does not parse, or
  // a value that is not an object, makes every argument unreadable
  // (respectively missing); commands without arguments never look.
  Args(std::string_view command, std::string text);

  template <wire::Encodable T>
  Result<T> required(std::string_view key, wire::Keys keys = wire::input_keys<T>) const {
    auto value = TRY(lookup(key, keys));
    if (!value) return std::unexpected(invalid(key, fmt::format("missing field `{}`", key)));
    auto read = wire::from_value<T>(*value);
    if (!read) return std::unexpected(invalid(key, read.error()));
    return std::move(*read);
  }

  template <wire::Encodable T>
  Result<std::optional<T>> optional(std::string_view key, wire::Keys keys = wire::input_keys<T>) const {
    auto value = TRY(lookup(key, keys));
    if (!value) return std::optional<T>{};
    auto read = wire::from_value<T>(*value);
    if (!read) return std::unexpected(invalid(key, read.error()));
    return std::optional<T>(std::move(*read));
  }

  std::string_view command() const { return command_; }

 private:
  // The argument's value; nothing when absent or null.
  Result<std::optional<wire::Value>> lookup(std::string_view key, wire::Keys keys) const;
  Error invalid(std::string_view key, std::string_view reason) const;
  // The reader's error under the argument's sentence, which quotes it.
  Error invalid(std::string_view key, const Error& reason) const;

  std::string command_;
  std::string text_;
  Result<wire::Value> parsed_;
};

// One call as a body sees it.
struct Call {
  platform::AppHandle app;
  std::string_view command;
  const Args& args;
  // Requested when the application shuts down.
  std::stop_token stop;
};

using Body = Reply (*)(const Call& call);

// The JSON text of a result record (fields in declared order).
template <wire::Encodable T>
Reply reply(const T& value) {
  return wire::to_text(value);
}
template <wire::Encodable T>
Reply reply(const Result<T>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return wire::to_text(*outcome);
}
// JSON null, the answer of bodies that only act.
Reply reply(const Result<void>& outcome);
inline Reply reply_null() { return std::string("null"); }

// A command: its row of the index and its body.
struct CommandEntry : IndexEntry {
  Body body = nullptr;
};

// The commands, by name.
class CommandTable {
 public:
  // Declares one command: its row (name, mode, twin) and its body. A name
  // declared twice, or a row without a body, is a programming fault and ends
  // the process.
  void add(IndexEntry row, Body body);
  const CommandEntry* find(std::string_view name) const;
  // In byte order of their names.
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;  // sorted by name
};

// The table of every group (built once, on first use, never changed).
const CommandTable& command_table();

// Runs the command on the calling thread: nothing when the name is not a
// bound command, otherwise its answer (a failed body answers the top-level
// message of its error). A failure reaches the log once: a body's failure
// that it did not log itself (through helpers::capture_err, or a line of its
// own, which marks it Error::chain_logged) is logged here, at warn level,
// "command <name> failed: <chain>"; an argument that could not be read
// (InvalidArgs) is not logged.
std::optional<Answer> invoke(const platform::AppHandle& app, std::string_view name, std::string_view args,
                             std::stop_token stop = {});
// The same for an entry already found.
Answer invoke_entry(const platform::AppHandle& app, const CommandEntry& entry, std::string_view args,
                    std::stop_token stop = {});

// Receives the one answer of a dispatched call.
using Resolver = std::move_only_function<void(Answer)>;

// The shell's way in: false when the name is not a bound command (nothing
// runs; the shell answers "Command {} not found"). Otherwise a synchronous
// command runs on this thread and answers before this returns, and any other
// starts a task of the application for this one call and answers from it.
bool dispatch(const platform::AppHandle& app, std::string_view name, std::string args, Resolver resolve);

}  // namespace ravlin::commands
