#pragma once
// The front end's vocabulary of shell commands: every name it may invoke,
// how the dispatcher runs it and the procedure that shares its body. Each
// command's row is declared once, together with its body, where its group
// binds it (table/<group>.cpp, see frame.hpp); the index is the rows of
// every group.

#include <span>
#include <string_view>

namespace ravlin::commands {

enum class Mode {
  // One task per call; the body reads its arguments from the object.
  Async,
  // One task per call, started without reading the argument object.
  AsyncNoArgs,
  // Run at once on the thread that delivered the call.
  Sync,
};

// "async", "async with no arguments", "sync".
std::string_view mode_name(Mode mode);

struct IndexEntry {
  std::string_view name;
  Mode mode = Mode::Async;
  // The procedure key of the twin that runs the same body; empty when none.
  std::string_view twin;
};

// Every command, in byte order of their names.
std::span<const IndexEntry> command_index();

// The entry of exactly this name (case counts), or null.
const IndexEntry* find_in_index(std::string_view name);

}  // namespace ravlin::commands
