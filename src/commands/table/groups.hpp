#pragma once
// The command groups. Every file table/<group>.cpp defines
//
//   void ravlin::commands::table::register_<group>(CommandTable& table);
//
// declaring its commands, each with its row of the index and its body:
//
//   table.add({"dev_config_set", Mode::Async, "devConfigs.set"}, [](const Call& call) -> Reply { ... });
//
// The build generates register_all_groups, which calls each of them in the
// order of their file names.

#include "commands/frame.hpp"

namespace ravlin::commands::table {

void register_all_groups(CommandTable& table);

}  // namespace ravlin::commands::table
