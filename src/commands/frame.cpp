/*
 * Turns a command name and a JSON argument text into one answer. Both ways in, invoke and
 * dispatch, look the name up in a table built on first use and lead to invoke_entry, which parses
 * the arguments, runs the body and reduces an error to its top-level message. The table stays
 * sorted by name because find is a binary search. Args keeps the text beside its parsed value,
 * since some arguments need a stricter second parse.
 */
#include "commands/frame.hpp"

#include <algorithm>

#include "commands/table/groups.hpp"
#include "logging/log.hpp"
#include "utils/panic.hpp"

namespace ravlin::commands {

// parsed_ is built from text_, not from the moved-from parameter, so text_ must stay declared
// before parsed_. A parse failure is kept and surfaces only when an argument is looked up.
Args::Args(std::string_view command, std::string text)
    : command_(command), text_(std::move(text)), parsed_(wire::parse(text_)) {}

Result<std::optional<wire::Value>> Args::lookup(std::string_view key, wire::Keys keys) const {
  // parsed_ has already settled any repeated key, so unique keys need the text parsed again;
  // otherwise the empty result is never read.
  Result<wire::Value> unique_parse = keys == wire::Keys::Unique ? wire::parse(text_, keys) : Result<wire::Value>{};
  const Result<wire::Value>& parsed = keys == wire::Keys::Unique ? unique_parse : parsed_;
  if (!parsed) return std::unexpected(invalid(key, parsed.error()));
  // A value that is not an object counts as holding no arguments: for the text [1], optional gives
  // nothing and required reports a missing field.
  if (!parsed->is_object()) return std::optional<wire::Value>{};
  const auto it = parsed->find(key);
  if (it == parsed->end() || it->is_null()) return std::optional<wire::Value>{};
  return std::optional<wire::Value>(*it);
}

Error Args::invalid(std::string_view key, std::string_view reason) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason))
      .with_payload(InvalidArgs{});
}

Error Args::invalid(std::string_view key, const Error& reason) const {
  return rephrased(reason, "invalid args `{}` for command `{}`: {}", key, command_, reason.message())
      .with_payload(InvalidArgs{});
}

Reply reply(const Result<void>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return reply_null();
}

void CommandTable::add(IndexEntry row, Body body) {
  if (body == nullptr) ravlin::panic(fmt::format("shell command `{}` bound without a body", row.name));
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), row.name,
                                   [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the new one, so a duplicate can only sit
  // exactly here, and inserting here keeps the order.
  if (at != entries_.end() && at->name == row.name)
    ravlin::panic(fmt::format("shell command `{}` is bound twice", row.name));
  entries_.insert(at, CommandEntry{row, body});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  // The search may land on the next greater name, so equality must be checked too.
  if (at == entries_.end() || at->name != name) return nullptr;
  return &*at;
}

const CommandTable& command_table() {
  // Immutable once built; every group file declares its commands.
  static const CommandTable table = [] {
    CommandTable t;
    table::register_all_groups(t);
    return t;
  }();
  return table;
}

Answer invoke_entry(const platform::AppHandle& app, const CommandEntry& entry, std::string_view args,
                    std::stop_token stop) {
  // Commands that take no arguments are started without reading the object.
  const Args parsed(entry.name, entry.mode == Mode::AsyncNoArgs ? std::string("{}") : std::string(args));
  Reply answered = entry.body(Call{app, entry.name, parsed, std::move(stop)});
  if (!answered) {
    // Only the top-level message leaves; the causes stay in the process, in
    // the log line of the body's failure, or the frame's.
    const Error& error = answered.error();
    if (!error.chain_logged() && error.payload<InvalidArgs>() == nullptr) {
      logging::warn(kFrameLogTarget, "command {} failed: {}", entry.name, error);
    }
    return std::unexpected(error.message());
  }
  return std::move(*answered);
}

std::optional<Answer> invoke(const platform::AppHandle& app, std::string_view name, std::string_view args,
                             std::stop_token stop) {
  const CommandEntry* entry = command_table().find(name);
  if (entry == nullptr) return std::nullopt;
  return invoke_entry(app, *entry, args, std::move(stop));
}

bool dispatch(const platform::AppHandle& app, std::string_view name, std::string args, Resolver resolve) {
  const CommandEntry* entry = command_table().find(name);
  if (entry == nullptr) return false;
  if (entry->mode == Mode::Sync) {
    resolve(invoke_entry(app, *entry, args));
    return true;
  }
  // Shared so that both the task and the failed start below can reach the one resolver, which
  // cannot be copied.
  auto resolver = std::make_shared<Resolver>(std::move(resolve));
  // The task takes a weak handle, so a waiting call does not keep the application alive. The entry
  // can be held by pointer because the table never changes once built.
  auto started = app.tasks().spawn(std::string(entry->name),
                                   [weak = app.weak(), entry, args = std::move(args), resolver](std::stop_token stop) {
                                     auto live = weak.lock();
                                     if (!live) {
                                       (*resolver)(std::unexpected(std::string("the application is shutting down")));
                                       return;
                                     }
                                     (*resolver)(invoke_entry(*live, *entry, args, std::move(stop)));
                                   });
  if (!started) (*resolver)(std::unexpected(started.error().message()));
  return true;
}

}  // namespace ravlin::commands
