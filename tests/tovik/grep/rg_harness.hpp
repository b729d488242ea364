#pragma once
// Runs the in-process `rg` under a real command context and collects what
// it wrote.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tovik/ctx/ctx.hpp"
#include "tovik/walker/types.hpp"

namespace ravlin::tovik::grep::testing {

struct RgResult {
  int code = -1;
  std::string out;
  std::string err;
};

struct RgInvocation {
  std::filesystem::path cwd{"."};
  std::optional<std::string> stdin_data;  // piped standard input (the search input when set)
  std::stop_token cancel;
  std::size_t threads = 1;               // searchers of walked files
  walker::GitConfigFolders git_folders;  // where walks read git's user configuration
  // Standard output; when set, `out` of the result stays empty.
  std::unique_ptr<ctx::OutputStream> stdout_stream;
};

// `args` excludes the program name. JSON statistics are timed with a clock
// that stands still, so their times are zero.
RgResult run_rg(const std::vector<std::string>& args, RgInvocation how = {});

// Replaces every "elapsed" object's numbers by zero (for runs timed by the
// real clock).
std::string zero_times(std::string json);

}  // namespace ravlin::tovik::grep::testing
