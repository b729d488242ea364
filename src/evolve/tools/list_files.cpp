/*
 * Answers a glob with the matching repository files, sorted by name. The pattern is first widened
 * and checked, then compiled into the filter of a cached walk that does not follow links. The
 * entries found are sifted afterwards by where they resolve, by their top folder and by what git
 * shows; without a checker in the environment the git sieve is left out. A single path that leads
 * outside the repository fails the whole call.
 */
#include "evolve/tools/list_files.hpp"

#include <memory>

#include "evolve/file_ops/file_ops.hpp"
#include "evolve/gitignore/checker.hpp"
#include "logging/log.hpp"
#include "tovik/walker/request.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::tools::list_files {

namespace {

namespace fs = std::filesystem;
namespace walker = tovik::walker;

constexpr std::string_view kLogTarget = "ravlin::evolve::tools::list_files";

std::string adjusted_pattern(const wire::Value& args) {
  std::string pattern = "**/*";
  if (args.is_object()) {
    auto it = args.find("pattern");
    if (it != args.end() && it->is_string()) pattern = it->get<std::string>();
  }
  if (pattern == "**") return "**/*";
  if (pattern.size() > 2 && pattern.ends_with("/**")) pattern += "/*";
  return pattern;
}

// With literal_separator a "*" stops at "/", so "*.nix" matches "flake.nix" but not
// "modules/git.nix".
Result<std::shared_ptr<const walker::GlobSet>> compile(const std::string& pattern) {
  auto glob = walker::Glob::compile(pattern, {.literal_separator = true});
  if (!glob) return fail(rephrased(glob.error(), "Invalid glob pattern: {}", glob.error().message()));
  auto set = walker::GlobSet::build({*glob});
  if (!set) return fail(rephrased(set.error(), "Invalid glob pattern: {}", set.error().message()));
  return std::make_shared<const walker::GlobSet>(std::move(*set));
}

// Without a "/" find gives npos and substr returns the whole name, so "result" and
// "result/bin/tool" both give "result".
std::string_view first_component(std::string_view relative) { return relative.substr(0, relative.find('/')); }

}  // namespace

ai::messages::Tool definition() {
  return {.name = "list_files",
          .description = "List files in the config directory. Use glob patterns to find specific file types.",
          .parameters = {
              {"type", "object"},
              {"properties", {{"pattern", {{"type", "string"}, {"description", "Glob pattern (default: **/*)"}}}}},
          }};
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const std::string pattern = adjusted_pattern(ctx.args);
  // Called only for its error: a pattern that is no acceptable relative path ends the call before
  // the checker or the disk is asked.
  TRY_VOID(utils::normalize_relative_path(fs::path(pattern)));
  const fs::path& root = ctx.env.repository_root;
  logging::info(kLogTarget, "Listing files matching: {} under {}", pattern, root.string());

  std::optional<gitignore::VisibleFiles> visible;
  if (ctx.env.checker != nullptr) visible = TRY(ctx.env.checker->visible_files());

  walker::WalkRequest request;
  request.root = root.string();
  request.filter.kinds = walker::EntryKindFilter::Files;
  request.filter.globs = TRY(compile(pattern));
  request.empty_recheck = {walker::EmptyRecheck::AfterDefault, 0};
  request.use_cache = true;
  // Hidden files are walked and ignore files are not consulted, because git's view is applied
  // below from the visible set.
  request.options.hidden = true;
  request.options.ignore_files = false;
  request.options.skip_git_dir = true;
  request.options.skip_node_modules = true;
  request.options.follow_links = walker::FollowLinks::Never;
  request.options.metadata = walker::MetadataMode::Skip;
  request.options.sort_names = walker::NameSort::ByName;
  request.options.min_depth = 1;
  request.options.max_depth = walker::kUnboundedDepth;
  request.options.errors = walker::ErrorMode::Report;
  request.options.use_cache = true;
  auto entries = walker::collect_files(request);
  if (!entries) return fail(rephrased(entries.error(), "list_files walk failed: {}", entries.error().message()));

  std::vector<std::string> paths;
  bool refused = false;
  for (const walker::CollectedEntry& entry : *entries) {
    const fs::path absolute = root / entry.relative_path;
    // Tested ahead of the two filters, so a path that escapes refuses the call even if a filter
    // would have dropped it.
    if (!file_ops::ensure_path_under_base(root, absolute)) {
      // A file removed since the scan was cached is simply gone; only a
      // path that resolves somewhere else is a refusal.
      std::error_code ec;
      // symlink_status looks at the link itself, so a link whose target is missing still exists
      // here and counts as a refusal.
      if (fs::symlink_status(absolute, ec).type() != fs::file_type::not_found) refused = true;
      continue;
    }
    const std::string_view top = first_component(entry.relative_path);
    // Only the top component counts: "result", the link a Nix build leaves, is dropped, but
    // "modules/result" stays.
    if (top == "result" || top == ".git") continue;
    if (visible && !visible->files.contains(entry.relative_path)) continue;
    paths.push_back(entry.relative_path);
  }
  if (refused) {
    return fail(
        "list_files matched one or more files outside git repository after symlink resolution. pattern='{}' git "
        "repository='{}'. Fix: narrow the pattern to files under git repository and avoid symlink targets outside "
        "git repository.",
        pattern, root.string());
  }
  logging::debug(kLogTarget, "Found {} files", paths.size());
  // No match is not an error: the answer is then an empty text.
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += '\n';
    text += paths[i];
  }
  return ToolResult{ToolResult::Text{std::move(text)}};
}

}  // namespace ravlin::evolve::tools::list_files
