#pragma once
// Inspecting and preparing database files with the real `sqlite3` program.

#include <filesystem>
#include <string>

namespace ravlin::db::testing {

// Runs the SQL with `sqlite3 -batch` on the file and returns its output
// (rows separated by "|", one per line). Fails the test on a non-zero exit.
std::string sqlite3(const std::filesystem::path& file, const std::string& sql);

}  // namespace ravlin::db::testing
