// The directory branches of `rg`: searching below a directory root and the
// listing modes (--files, --type-list). They need the walk settings, path
// filters and file-type table built on the directory walker; until those
// exist a directory root is reported as an error and the run goes on with
// its other paths, so that explicit files and standard input are searched.

#include <fmt/format.h>

#include "tovik/grep/rg.hpp"
#include "tovik/grep/rg_io.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::grep::rg {

namespace {
constexpr const char* kNotAvailable = "searching directories is not available in this build";
}

FileOutcome search_directory(RunContext& run, const std::string& arg, const std::filesystem::path&) {
  report_path_error(run.options, arg, kNotAvailable);
  return {false, true};
}

int list_types(const RgCli&, RgOutput&) {
  eprint("rg: --type-list is not available in this build");
  return 2;
}

int list_files(const RgCli&, const std::vector<std::string>& paths, RgOutput&) {
  for (const auto& p : paths) eprint(fmt::format("rg: {}: {}", utils::to_valid_utf8(p), kNotAvailable));
  return 2;
}

}  // namespace ravlin::tovik::grep::rg
