#pragma once
// The `rg` command's diagnostics on the command context's standard error.

#include <string_view>

namespace ravlin::tovik::grep::rg {

// Writes one diagnostic line ("\n" added) on the context's standard error.
// Interrupted writes are retried; other failures are ignored.
void eprint(std::string_view line);

}  // namespace ravlin::tovik::grep::rg
