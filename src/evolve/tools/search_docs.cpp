/*
 * Turns a loosely typed call into checked arguments and runs the documentation search with them.
 * Parsing comes first, so a call with neither query nor path fails even when there is no
 * application to search in. Optional arguments of the wrong type fall back to their defaults
 * instead of failing. The search's text is returned as it comes.
 */
#include "evolve/tools/search_docs.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "evolve/search_docs/search.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::tools::search_docs {

namespace {

namespace search = evolve::search_docs;

// Gives null both for a missing key and for arguments that are no object, so callers need a single
// test. The pointer leads into args and is good only as long as args lives unchanged.
const wire::Value* member(const wire::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Zero is raised to 1 and 500 is cut to the maximum, but a negative number, a fraction or a string
// gives the default.
std::uint32_t limit_of(const wire::Value* limit) {
  if (limit == nullptr) return search::kDefaultLimit;
  if (limit->is_number_unsigned()) {
    // Clamped at 64 bits before narrowing: 4294967297 cast first would wrap to 1 instead of giving
    // the maximum.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit->get<std::uint64_t>(), 1, search::kMaxLimit));
  }
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(limit->get<std::int64_t>(), 1, search::kMaxLimit));
  }
  return search::kDefaultLimit;
}

}  // namespace

// Nothing is listed as required because either query or path is enough; parse_arguments enforces
// that one of them is there. The limits in the text come from the search's constants, so they
// follow a change there.
ai::messages::Tool definition() {
  return {
      .name = "search_docs",
      .description =
          "Search nix-darwin and home-manager configuration option docs in two cheap steps. Step 1 (discover): call "
          "with `query` to get a compact ranked list of doc keys (markdown filenames like "
          "`home-manager/programs/git.md` or `nix-darwin/homebrew.md`) with option counts — no per-option "
          "summaries, so it costs few tokens. Step 2 (read): call with `path` set to one of those doc keys to get "
          "the flat table of every option in that doc (fully-qualified dotted path, type, and summary). Big "
          "categories `programs` and `services` are split per-subcategory (e.g. `nix-darwin/services/nginx.md`). "
          "Use the 'source' parameter to narrow to a specific doc set.",
      .parameters = {
          {"type", "object"},
          {"properties",
           {{"query",
             {{"type", "string"},
              {"description",
               "Discovery query: matches option names, path segments, and doc keys/filenames. Returns matching doc "
               "keys. Omit when reading a doc via `path`."}}},
            {"path",
             {{"type", "string"},
              {"description",
               "A doc key from a prior query (e.g. `home-manager/programs/git.md`). When set, returns that doc's "
               "full option table instead of searching."}}},
            {"limit",
             {{"type", "integer"},
              {"description", fmt::format("Maximum results to return (default: {}, max: {})", search::kDefaultLimit,
                                          search::kMaxLimit)}}},
            {"source",
             {{"type", "string"},
              {"enum", wire::Value::array({"nix-darwin", "home-manager", "all"})},
              {"description", "Which doc set to search: 'nix-darwin', 'home-manager', or 'all' (default: 'all')"}}}}},
          {"required", wire::Value::array()},
      }};
}

Result<Arguments> parse_arguments(const wire::Value& args) {
  Arguments out;
  if (const wire::Value* q = member(args, "query"); q != nullptr && q->is_string()) out.query = q->get<std::string>();
  if (const wire::Value* p = member(args, "path"); p != nullptr && p->is_string()) {
    const auto& text = p->get_ref<const std::string&>();
    // Trimming only decides whether the path is blank; the path is stored as sent, surrounding
    // spaces included.
    if (!utils::trim_unicode(text).empty()) out.path = text;
  }
  // Arguments that are no object end here too, since member finds nothing in them. A blank query
  // is fine as long as a path is set.
  if (utils::trim_unicode(out.query).empty() && !out.path) return fail("search_docs: provide a `query` or a `path`");
  out.limit = limit_of(member(args, "limit"));
  // Without a source string the filter stays unset.
  if (const wire::Value* s = member(args, "source"); s != nullptr && s->is_string()) {
    out.source = docs::docs_system::source_from_filter(s->get_ref<const std::string&>());
  }
  return out;
}

// The optional path is passed as a view into args, so args must outlive the search call.
std::string run(const platform::AppHandle& app, const Arguments& args) {
  return search::execute_search_docs(
      app, args.query, args.path ? std::optional<std::string_view>(*args.path) : std::nullopt, args.limit, args.source);
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const Arguments args = TRY(parse_arguments(ctx.args));
  // Without the application there is no index to search.
  if (ctx.env.app == nullptr) return ToolResult{ToolResult::Text{"No docs index available"}};
  return ToolResult{ToolResult::Text{run(*ctx.env.app, args)}};
}

}  // namespace ravlin::evolve::tools::search_docs
