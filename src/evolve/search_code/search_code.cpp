/*
 * Runs rg inside the process over a repository and turns its JSON records into plain result lines.
 * execute_search_code rejects unsuitable file globs, captures both output streams in memory and
 * lets the exit status decide between an error, the no-match text and parsing. Each output line
 * then goes through result_line, which drops whatever is not a match in a visible file, until the
 * result limit is reached. The list of visible files is fetched once per search, before rg starts.
 */
#include "evolve/search_code/search_code.hpp"

#include <memory>

#include "evolve/gitignore/checker.hpp"
#include "logging/log.hpp"
#include "tovik/ctx/streams.hpp"
#include "tovik/grep/rg.hpp"
#include "utils/lexical_path.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::search_code {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "ravlin::evolve::search_code";

// Returns null as soon as a level is not an object or lacks the key. The result points into
// `value`, so the parsed record must outlive it.
const wire::Value* at(const wire::Value& value, std::initializer_list<const char*> keys) {
  const wire::Value* current = &value;
  for (const char* key : keys) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

// The repository-relative form of a reported path, for the visibility test.
std::string visibility_key(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  // A path that cannot be normalized is looked up as it was reported.
  auto normalized = utils::normalize_relative_path(fs::path(path));
  return normalized ? normalized->generic_string() : std::string(path);
}

// One result line, or nothing for a record that is not a match of a file git
// shows.
std::optional<std::string> result_line(std::string_view line, const gitignore::VisibleFiles* visible) {
  auto record = wire::parse(line);
  if (!record) return std::nullopt;
  const wire::Value* type = at(*record, {"type"});
  if (type == nullptr || *type != "match") return std::nullopt;
  const wire::Value* path = at(*record, {"data", "path", "text"});
  if (path == nullptr || !path->is_string()) return std::nullopt;
  const std::string& path_text = path->get_ref<const std::string&>();
  const std::string key = visibility_key(path_text);
  // A file glob that names them brings rg back into these folders (its last
  // matching glob wins); their contents are never results.
  const std::string_view top = std::string_view(key).substr(0, key.find('/'));
  // Only the first component counts: "result/a" and a top-level file named "result" are dropped,
  // while "src/result/a" stays.
  if (top == ".git" || top == "result") return std::nullopt;
  if (visible != nullptr && !visible->files.contains(key)) return std::nullopt;
  std::uint64_t line_number = 0;
  if (const wire::Value* number = at(*record, {"data", "line_number"})) {
    // A missing or non-unsigned number leaves 0 in the result line.
    if (number->is_number_unsigned()) line_number = number->get<std::uint64_t>();
  }
  std::string_view text;
  if (const wire::Value* lines = at(*record, {"data", "lines", "text"}); lines != nullptr && lines->is_string()) {
    text = lines->get_ref<const std::string&>();
    while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  }
  // Prints the path as reported, not the normalized key: "./src/a.cpp", 12 and "int x;\n" give
  // "./src/a.cpp:12:int x;".
  return fmt::format("{}:{}:{}", path_text, line_number, text);
}

}  // namespace

std::vector<std::string> rg_arguments(std::string_view pattern, const std::optional<std::string>& file_pattern) {
  std::vector<std::string> args = {"rg",     "--json",     "--color=never", "--text",
                                   "--glob", "!.git/**/*", "--glob",        "!result/**/*"};
  if (file_pattern) {
    args.push_back("--glob");
    args.push_back(*file_pattern);
  }
  args.push_back("--");
  args.push_back(std::string(pattern));
  // Relative to the working directory, which execute_search_code sets to the root, so reported
  // paths can be compared with the visible files.
  args.push_back(".");
  return args;
}

Result<std::string> execute_search_code(const fs::path& root, std::string_view pattern,
                                        const std::optional<std::string>& file_pattern,
                                        const gitignore::GitignoreChecker* checker) {
  logging::info(kLogTarget, "Searching for pattern: {}", pattern);
  std::optional<gitignore::VisibleFiles> visible;
  if (checker != nullptr) visible = TRY(checker->visible_files());
  if (file_pattern) {
    const fs::path glob(*file_pattern);
    if (glob.is_absolute()) return fail("search_code: absolute paths are not allowed in file_pattern");
    // Compares whole components: "src/../x" is refused, "a..b" passes.
    for (const auto& component : glob) {
      if (component == "..")
        return fail("search_code: parent directory segments ('..') are not allowed in file_pattern");
    }
  }

  // Shared ownership keeps the buffers readable after `io`, which holds the writers, has been
  // moved into the run.
  auto out = std::make_shared<tovik::ctx::SharedBuffer>();
  auto err = std::make_shared<tovik::ctx::SharedBuffer>();
  tovik::ctx::ScopeIo io;
  io.cwd = root;
  io.stdout = std::make_unique<tovik::ctx::SharedBufferOutput>(out);
  io.stderr = std::make_unique<tovik::ctx::SharedBufferOutput>(err);
  const int status = tovik::grep::rg::run_in_scope(std::move(io), rg_arguments(pattern, file_pattern));
  const std::string stdout_text = utils::to_valid_utf8(out->take());
  const std::string stderr_text = utils::to_valid_utf8(err->take());

  // Status 1 is rg's "nothing matched", so it must be tested before the general failure branch.
  if (status == 1) return std::string(kNoMatches);
  if (status != 0) {
    return fail("rg exited with status code {}: {}", status, utils::truncate_error(stderr_text, kMaxOutputBytes));
  }
  std::vector<std::string> results;
  for (const std::string_view line : utils::lines(stdout_text, utils::CarriageReturn::BeforeLineFeed)) {
    // Counts accepted results only: 60 matches with 20 in hidden files still yield 40 lines.
    if (results.size() == kMaxResults) break;
    if (auto result = result_line(line, visible ? &*visible : nullptr)) results.push_back(std::move(*result));
  }
  // Reached when rg matched but every record was filtered out.
  if (results.empty()) return std::string(kNoMatches);
  std::string joined;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += results[i];
  }
  return utils::truncate_error(joined, kMaxOutputBytes);
}

}  // namespace ravlin::evolve::search_code
