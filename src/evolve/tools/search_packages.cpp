/*
 * Reads the model's arguments, brings the limit and the channel list into bounds, and runs the Nix
 * package search from the configuration directory. Only a missing or non-string query is refused;
 * the other arguments are repaired or replaced by defaults. The run's cancel handle goes along
 * with the search, and the packages come back as a structured list rather than as text.
 */
#include "evolve/tools/search_packages.hpp"

#include <algorithm>
#include <limits>

#include "evolve/search_packages/search_packages.hpp"

namespace ravlin::evolve::tools::search_packages {

namespace {

constexpr std::size_t kDefaultLimit = 20;
constexpr std::size_t kMaxLimit = 50;
// Applied after the entries that are not strings have been dropped, so those do not use up a
// place.
constexpr std::size_t kMaxChannels = 5;

// The number is brought into a signed 64-bit value first and clamped to 1..50 at the end. So 0 and
// -5 both give 1, 1000 gives 50, and a fraction or a string leaves the default of 20. The
// arguments must already be known to be an object, which execute checks.
std::size_t limit_of(const wire::Value& args) {
  std::int64_t limit = kDefaultLimit;
  if (args.contains("limit")) {
    const wire::Value& value = args["limit"];
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      // A number too large for the signed type would turn negative in the cast and be clamped to
      // 1. It is passed over instead, which leaves the default of 20, not the maximum.
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        limit = static_cast<std::int64_t>(n);
    } else if (value.is_number_integer()) {
      limit = value.get<std::int64_t>();
    }
  }
  return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, kMaxLimit));
}

// Order and duplicates are kept as sent, and a repeated channel takes up one of the five places.
// Seven names keep the first five; ["nixpkgs-unstable", 7] keeps only the first entry.
std::vector<std::string> channels_of(const wire::Value& args) {
  std::vector<std::string> channels;
  if (args.contains("channels") && args["channels"].is_array()) {
    for (const wire::Value& channel : args["channels"]) {
      if (channel.is_string()) channels.push_back(channel.get<std::string>());
    }
  }
  if (channels.size() > kMaxChannels) channels.resize(kMaxChannels);
  // Tested after the filtering, so a missing list, an empty one and one such as [7] all search
  // "nixpkgs", and the search is given at least one channel.
  if (channels.empty()) channels.push_back("nixpkgs");
  return channels;
}

}  // namespace

// The default of 20 and the maximum of 5 channels are written out in these texts, so a change to
// the constants above must be repeated here.
ai::messages::Tool definition() {
  return {
      .name = "search_packages",
      .description =
          "Search for Nix packages by name or description. This is a convenient wrapper around 'nix search' that "
          "returns a list of structured JSON results. Output format: Array of SearchPackageResult objects, each "
          "containing {\"name\": string, \"attrPath\": string, \"version\": string, \"description\": string, "
          "\"channel\": string, \"installTarget\": SearchResultInstallTarget, \"additionalInfo\": string?}. The "
          "installTarget field indicates whether a package should be installed via Homebrew (Homebrew), Nix "
          "(System), either (Either), or not at all (None or UnavailableOnHostPlatform). The additionalInfo field is "
          "an optional string containing any other relevant clues for how to install the package. IMPORTANT: When "
          "making nix package edits later, try to respect 1) any expressed user preference, followed by 2) the "
          "installTarget value to guide installation method recommendations. Example: [{\"name\": \"wget\", "
          "\"attrPath\": \"wget\", \"version\": \"1.21.3\", \"description\": \"retrieves files from the web\", "
          "\"channel\": \"nixpkgs-unstable\", \"installTarget\": \"System\"}]. Parameters: useRegex enables regex "
          "patterns for advanced matching; channels lets you search in different flakes (one or more of nixpkgs, "
          "nixpkgs-unstable, etc.), max 5",
      .parameters = {
          {"type", "object"},
          {"properties",
           {{"query",
             {{"type", "string"},
              {"description", "Search query (package name, description keywords, or regex pattern)"}}},
            {"limit", {{"type", "integer"}, {"description", "Maximum number of results to return (default: 20)"}}},
            {"use_regex",
             {{"type", "boolean"},
              {"description",
               "Whether to interpret query as a regex pattern (default: false). Use for complex patterns like "
               "'python[0-9]+'"}}},
            {"channels",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description",
               "Flake/channels to search in: list of 'nixpkgs' (default), 'nixpkgs-unstable', 'nixpkgs-master', "
               "etc."}}}}},
          {"required", wire::Value::array({"query"})},
      }};
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const wire::Value& args = ctx.args;
  if (!args.is_object() || !args.contains("query") || !args["query"].is_string()) {
    return fail("search_packages: missing query");
  }
  // The type is tested before the value is read, so a string such as "true" leaves the query a
  // plain search.
  const bool use_regex = args.contains("use_regex") && args["use_regex"].is_boolean() && args["use_regex"].get<bool>();
  auto packages = TRY(
      evolve::search_packages::execute_search_packages(ctx.env.config_dir, args["query"].get_ref<const std::string&>(),
                                                       limit_of(args), use_regex, channels_of(args), ctx.env.cancel));
  // The list is moved into the result, so packages must not be used after this.
  return ToolResult{ToolResult::PackageList{std::move(packages)}};
}

}  // namespace ravlin::evolve::tools::search_packages
