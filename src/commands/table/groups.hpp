#pragma once
// Binding of the command groups. Every file table/<group>.cpp defines
//
//   void ravlin::commands::table::register_<group>(CommandTable& table);
//
// binding its commands' bodies; the build generates register_all_groups,
// which calls each of them in the order of their file names.

#include "commands/frame.hpp"

namespace ravlin::commands::table {

void register_all_groups(CommandTable& table);

}  // namespace ravlin::commands::table
