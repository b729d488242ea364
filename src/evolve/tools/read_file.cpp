/*
 * Reads one repository file for the agent and decides how much of it to return. The path is judged
 * against the git folder and the ignore rules before it is resolved, and its resolved form is
 * judged against the canonical repository root. Once the text is read, a line range wins over the
 * full flag, and the flag wins over the outline. The outline itself gives way to the whole text
 * when it fails or would leave nothing out.
 */
#include "evolve/tools/read_file.hpp"

#include <optional>
#include <vector>

#include "evolve/file_ops/file_ops.hpp"
#include "evolve/gitignore/checker.hpp"
#include "logging/log.hpp"
#include "tovik/ast/summary.hpp"
#include "utils/lexical_path.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::tools::read_file {

namespace {

namespace fs = std::filesystem;
namespace summary = tovik::ast::summary;

constexpr std::string_view kLogTarget = "ravlin::evolve::tools::read_file";

// A bound counts only as a non-negative JSON integer.
std::optional<std::uint64_t> line_bound(const wire::Value& args, const char* key) {
  // Zero passes here and is refused later by slice_lines. A bound of -1, 2.5 or "5" gives nullopt,
  // just as if it had been left out, so execute sees only whether a usable number is there.
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative number can also be held in signed form, so the sign is checked before the cast;
  // a cast -1 would turn into a huge line number.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// The schema requires only the path. That the two line bounds go together is told to the model in
// words and enforced by execute.
ai::messages::Tool definition() {
  return {
      .name = "read_file",
      .description =
          "Read a file under the config repo. By default returns a structural outline (signatures/structure kept, "
          "large bodies elided) to save tokens. Pass full=true for the entire file, or line_start/line_end "
          "(1-based, inclusive) for a verbatim range. Always inspect relevant files before editing.",
      .parameters = {
          {"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Relative path to the file"}}},
            {"full", {{"type", "boolean"}, {"description", "If true, return the entire file verbatim (no outline)."}}},
            {"line_start",
             {{"type", "integer"},
              {"description", "1-based inclusive start line for a verbatim slice (requires line_end)."}}},
            {"line_end",
             {{"type", "integer"},
              {"description", "1-based inclusive end line for a verbatim slice (requires line_start)."}}}}},
          {"required", wire::Value::array({"path"})},
      }};
}

// Both bounds are checked before the text is split, so a bad range fails whatever the file holds.
// A start past the last line is an error, but an end past it is merely cut.
Result<std::string> slice_lines(std::string_view text, std::uint64_t line_start, std::uint64_t line_end) {
  if (line_start == 0 || line_end == 0) {
    return fail("read_file: line_start and line_end must be 1-based (got {}..{})", line_start, line_end);
  }
  if (line_end < line_start) return fail("read_file: line_end ({}) must be >= line_start ({})", line_end, line_start);
  const std::vector<std::string_view> lines = utils::split_lines(text, utils::CarriageReturn::BeforeLineFeed);
  // Stands before the past-the-end test, so a text without lines answers any valid range with an
  // empty string instead of an error.
  if (lines.empty()) return std::string();
  if (line_start > lines.size()) {
    return fail("read_file: line_start {} is past end of file ({} lines)", line_start, lines.size());
  }
  const std::uint64_t last = std::min<std::uint64_t>(line_end, lines.size());
  std::string out;
  for (std::uint64_t i = line_start; i <= last; ++i) {
    if (i > line_start) out += '\n';
    out += lines[i - 1];
  }
  return out;
}

std::string outline_or_full(std::string_view text, std::string_view path) {
  auto outline = summary::summarize_code({.source = std::string(text), .path = std::string(path)});
  if (!outline) {
    logging::warn(kLogTarget, "read_file: outline failed for '{}': {}; returning full file", path, outline.error());
    return std::string(text);
  }
  // Without a parse or an elided body the outline saves nothing, so the text goes back as it is,
  // without the header.
  if (!outline->parsed || !outline->elided) return std::string(text);
  std::string body;
  for (std::size_t i = 0; i < outline->segments.size(); ++i) {
    const summary::SummarySegment& segment = outline->segments[i];
    if (i > 0) body += '\n';
    if (segment.kind == summary::kKept) {
      body += segment.text.value_or("");
    } else {
      // The gap keeps its line numbers, so the model can ask for exactly that body with line_start
      // and line_end.
      body += fmt::format("... (lines {}\u2013{})", segment.start_line, segment.end_line);
    }
  }
  return fmt::format(
      "[summarized outline of `{}` \u2014 {} lines, language={}; large bodies elided. Re-read with full=true for the "
      "entire file, or line_start/line_end for a verbatim range.]\n\n{}",
      path, outline->total_lines, outline->language.value_or("unknown"), body);
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const wire::Value& args = ctx.args;
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    return fail("read_file: missing path");
  }
  const std::string& path = args["path"].get_ref<const std::string&>();
  // The rules judge the path as written; a link inside the repository may
  // lead into ".git" or to an ignored file, so the file actually read is
  // judged too.
  auto judge = [&](const fs::path& relative) -> Result<void> {
    if (utils::reaches_git_folder(relative)) return fail(file_ops::git_folder_refusal("read_file", path));
    // The repository root itself, ".", is not put to the ignore check.
    if (relative != "." && TRY(gitignore::is_path_ignored(ctx.env.checker, relative))) {
      return fail("read_file: '{}' is ignored by .gitignore in git repository at '{}'", path,
                  ctx.env.repository_root.string());
    }
    return {};
  };
  const auto as_written = TRY(utils::normalize_relative_path(fs::path(path)));
  TRY_VOID(judge(as_written));
  const fs::path resolved = TRY(file_ops::resolve_existing_path_in_dir(ctx.env.repository_root, path));
  // The relative path is taken from the canonical root because lexically_relative compares only
  // the spelling. A resolved "/private/tmp/repo/a.nix" against the root "/tmp/repo" would give
  // "../../private/tmp/repo/a.nix", and the rules would judge the wrong path.
  if (auto base = file_ops::canonicalize_base_dir(ctx.env.repository_root)) {
    TRY_VOID(judge(resolved.lexically_relative(*base)));
  }
  logging::info(kLogTarget, "Reading file: {}", resolved.string());
  const std::string text = TRY(file_ops::read_text_file(resolved, path));

  // Anything but a real JSON true counts as false, the string "true" included.
  const bool full = args.contains("full") && args["full"].is_boolean() && args["full"].get<bool>();
  const std::optional<std::uint64_t> start = line_bound(args, "line_start");
  const std::optional<std::uint64_t> end = line_bound(args, "line_end");
  // One usable bound alone is an error even with full=true. Two unusable bounds count as no range,
  // and the call goes on to full or the outline.
  if (start.has_value() != end.has_value()) {
    return fail("read_file: line_start and line_end must both be provided for a line range");
  }
  if (start) return ToolResult{ToolResult::Text{TRY(slice_lines(text, *start, *end))}};
  if (full) return ToolResult{ToolResult::Text{text}};
  return ToolResult{ToolResult::Text{outline_or_full(text, path)}};
}

}  // namespace ravlin::evolve::tools::read_file
