/*
 * Feeds SQL to the sqlite3 program through standard input and returns what it prints; a run that
 * gives no result yields an empty string.
 */
#include "db/sqlite_cli.hpp"

#include <gtest/gtest.h>

#include "process/process.hpp"

namespace ravlin::db::testing {

std::string sqlite3(const std::filesystem::path& file, const std::string& sql) {
  process::Command command("sqlite3", {"-batch", file.string()});
  command.stdin_data = sql;
  command.timeout = std::chrono::seconds(30);
  auto out = process::run(command);
  // EXPECT is used because ASSERT cannot return from a function with a value.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().full_message());
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << sql << "\n" << out->stderr_text;
  return out->stdout_text;
}

}  // namespace ravlin::db::testing
