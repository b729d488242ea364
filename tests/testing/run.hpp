#pragma once
// Running built programs of this project from tests.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/process.hpp"

namespace ravlin::testing {

// Path of a program built by this project (for example "ravlin").
std::filesystem::path built_program(const std::string& name);

// Runs a program with exactly the given environment and arguments.
process::Output run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const process::Environment& env,
                            const std::optional<std::filesystem::path>& cwd = std::nullopt,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A minimal environment for child processes: PATH and HOME only.
process::Environment base_environment(const std::filesystem::path& home);

// Writes an executable shell script at dir/name (a fake program).
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

}  // namespace ravlin::testing
