/*
 * Searches the requested nix channels for packages and tells how each hit is best installed. The
 * registry is listed once and channels absent from it are skipped; a remaining channel gets one
 * `nix search`, and its new hits are then put to `nix derivation show` one at a time, whose output
 * or error text decides the install target. The result limit and the set of listed attribute paths
 * span all channels, so channel order decides which duplicate is kept. A failed listing or search
 * ends the whole call, while a failed derivation query affects only its own hit.
 */
#include "evolve/search_packages/search_packages.hpp"

#include <algorithm>
#include <set>

#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "process/process.hpp"
#include "system/nix/command.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::search_packages {

namespace {

constexpr std::string_view kLogTarget = "ravlin::evolve::search_packages";
// Caps error text in log lines, in returned errors and in the hint attached to a hit, since nix
// can print very long traces.
constexpr std::size_t kMaxErrorBytes = 8000;

using Target = SearchResultInstallTarget;

// Splits at Unicode white space.
std::vector<std::string> split_whitespace(std::string_view text) {
  // Runs of white space, and white space at either end, yield no empty fields: " a  b " gives "a"
  // and "b".
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t len = utils::decode_utf8(text, i, c);
    // A length of zero would leave i where it is and the loop would never end, so one byte is
    // consumed instead.
    if (len == 0) len = 1;
    if (len > 0 && c != 0 && utils::is_unicode_whitespace(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it makes it empty again before the
      // next field is gathered.
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// An exit code as messages show an optional number: "Some(1)" or "None".
std::string optional_code(const process::ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

// Runs `nix` in the configuration directory with the arguments.
Result<process::Output> run_nix(const std::filesystem::path& config_dir, std::vector<std::string> args,
                                std::stop_token stop) {
  process::Command command = system::nix::nix_command(config_dir.string());
  command.args = std::move(args);
  return system::nix::run_nix(command, stop);
}

// The classification of the failures `nix derivation show` is known for.
std::optional<std::pair<Target, std::optional<std::string>>> known_failure(std::string_view stderr_text) {
  // Matches fixed phrases in the error text, and the first match decides: a text naming both the
  // platform and a broken package counts as unavailable, which drops the hit from the results. An
  // empty return means the failure is not a known one, and the callers then log it or pass its
  // text on.
  if (stderr_text.find("not available on the requested hostPlatform") != std::string_view::npos) {
    return std::pair<Target, std::optional<std::string>>{Target::UnavailableOnHostPlatform, std::nullopt};
  }
  if (stderr_text.find("broken: This package is broken.") != std::string_view::npos) {
    return std::pair<Target, std::optional<std::string>>{Target::None, "package is broken"};
  }
  // Two separate searches, because the text between the phrases varies with the package. Both must
  // be present, so a refusal for another reason is not reported as a licence matter.
  if (stderr_text.find("Refusing to evaluate package") != std::string_view::npos &&
      stderr_text.find("because it has an unfree license") != std::string_view::npos) {
    return std::pair<Target, std::optional<std::string>>{Target::Either, "needs allowUnfree enabled"};
  }
  return std::nullopt;
}

// Asks `nix derivation show` about one hit and classifies it.
std::pair<Target, std::optional<std::string>> classify_hit(const std::filesystem::path& config_dir,
                                                           const std::string& channel, const std::string& attr_path,
                                                           std::stop_token stop) {
  // Channel "nixpkgs" and path "a.b.hello" become the single argument "nixpkgs#a.b.hello".
  auto shown = run_nix(config_dir, {"derivation", "show", "--", channel + "#" + attr_path}, stop);
  // Being unable to run the command says nothing about the package, so the hit stays in the list
  // as Either, without a hint.
  if (!shown) {
    logging::error(kLogTarget, "Failed to execute nix derivation show: {}", shown.error());
    return {Target::Either, std::nullopt};
  }
  const std::string stderr_text = system::nix::lossy(shown->stderr_text);
  // A known failure is an ordinary answer about a package and is not logged; only an unrecognised
  // one is worth an error line.
  if (!shown->status.success() && !known_failure(stderr_text)) {
    logging::error(kLogTarget, "nix derivation show failed with status {}: {}", optional_code(shown->status),
                   utils::truncate_error(stderr_text, kMaxErrorBytes));
  }
  return classify(shown->status.success(), shown->stdout_text, stderr_text);
}

// Falls back when the hit is not an object, the member is missing, or its value is not a string,
// null included. An empty string is a string and is returned as it is.
std::string string_or(const wire::Value& hit, const char* key, std::string_view fallback) {
  if (hit.is_object()) {
    auto it = hit.find(key);
    if (it != hit.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

const wire::EnumInfo<SearchResultInstallTarget>& wire_info(wire::Tag<SearchResultInstallTarget>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto info = wire::enumeration<Target>("SearchResultInstallTarget",
                                                     "How a package is best installed on the Mac.",
                                                     {{Target::Homebrew, "homebrew"},
                                                      {Target::Either, "either"},
                                                      {Target::System, "system"},
                                                      {Target::UnavailableOnHostPlatform, "unavailableOnHostPlatform"},
                                                      {Target::None, "none"}});
  return info;
}

const wire::RecordInfo<SearchPackageResult>& wire_info(wire::Tag<SearchPackageResult>) {
  using R = SearchPackageResult;
  static const auto info = wire::record<R>("SearchPackageResult", "One hit of a package search.",
                                           {
                                               wire::field<&R::name>("name"),
                                               wire::field<&R::attr_path>("attrPath"),
                                               wire::field<&R::channel>("channel"),
                                               wire::field<&R::version>("version"),
                                               wire::field<&R::description>("description"),
                                               wire::field<&R::install_via>("installVia"),
                                               wire::field<&R::additional_info>("additionalInfo"),
                                           });
  return info;
}

std::vector<std::string> search_terms(std::string_view query, bool use_regex) {
  if (use_regex) return {std::string(query)};
  // The anchors go on before the split, so they land on the outer words: "firefox" gives
  // "^firefox$", while "fire fox" gives "^fire" and "fox$". A regex query skips this and stays one
  // argument, white space included.
  return split_whitespace("^" + std::string(query) + "$");
}

// Compares whole fields, not substrings: "nixpkgs" is not found by a line that only has
// "flake:nixpkgs-unstable". Carriage returns kept by the line splitter count as white space in the
// field split, so they do not spoil the last field.
bool is_registered(std::string_view registry_text, std::string_view channel) {
  const std::string wanted = "flake:" + std::string(channel);
  for (const std::string_view line : utils::lines(registry_text, utils::CarriageReturn::Kept)) {
    for (const std::string& field : split_whitespace(line)) {
      if (field == wanted) return true;
    }
  }
  return false;
}

std::pair<Target, std::optional<std::string>> classify(bool success, std::string_view stdout_text,
                                                       std::string_view stderr_text) {
  // On failure only the error text counts and standard output is ignored. An unrecognised failure
  // still leaves the package installable either way, with the shortened error as its hint.
  if (!success) {
    if (auto known = known_failure(stderr_text)) return *known;
    return {Target::Either, utils::truncate_error(stderr_text, kMaxErrorBytes)};
  }
  // Markers of a graphical program, looked for as case-sensitive substrings anywhere in the
  // derivation's output, names of its inputs included. One match is enough, so their order does
  // not affect the answer; a derivation with an input named "qtbase" is sent to Homebrew by "qt".
  static constexpr std::string_view kGraphical[] = {".app",
                                                    ".desktop",
                                                    "Applications/",
                                                    "wrap-gapps-hook",
                                                    "desktop-to-darwin-bundle-hook",
                                                    "gtk",
                                                    "gtkmm",
                                                    "qt",
                                                    "libadwaita",
                                                    "gdk-pixbuf",
                                                    "cairo",
                                                    "pango"};
  for (std::string_view marker : kGraphical) {
    if (stdout_text.find(marker) != std::string_view::npos) return {Target::Homebrew, std::nullopt};
  }
  return {Target::System, std::nullopt};
}

Result<std::vector<SearchPackageResult>> execute_search_packages(const std::filesystem::path& config_dir,
                                                                 std::string_view query, std::size_t limit,
                                                                 bool use_regex,
                                                                 const std::vector<std::string>& channels,
                                                                 std::stop_token stop) {
  logging::info(kLogTarget, "Searching for packages matching: '{}' (regex: {}, channels: {})", query, use_regex,
                channels);
  const process::Output registry = TRY(run_nix(config_dir, {"registry", "list"}, stop));
  // TRY only covers a command that could not be run; one that ran and exited with an error is
  // caught here.
  if (!registry.status.success()) {
    return fail("nix registry list failed with status {}: {}", optional_code(registry.status),
                utils::truncate_error(system::nix::lossy(registry.stderr_text), kMaxErrorBytes));
  }

  std::vector<SearchPackageResult> results;
  std::set<std::string> attr_paths;
  for (const std::string& channel : channels) {
    // The limit counts results over all channels. With a limit of 5 and 3 hits from the first
    // channel, the second can add 2 and a third is not searched. A limit of 0 gives an empty list.
    if (results.size() >= limit) break;
    // An unregistered channel is no error: if none of the channels is registered, the answer is an
    // empty list.
    if (!is_registered(registry.stdout_text, channel)) {
      logging::warn(kLogTarget, "Channel '{}' is not registered, skipping search for this channel", channel);
      continue;
    }
    const std::vector<std::string> terms = search_terms(query, use_regex);
    if (terms.empty()) return fail("package search query cannot be empty");
    // The terms come from the model: after "--" none is read as an option.
    std::vector<std::string> args = {"search", "--json", "--", channel};
    args.insert(args.end(), terms.begin(), terms.end());
    const process::Output search = TRY(run_nix(config_dir, std::move(args), stop));
    if (!search.status.success()) {
      // Hits already gathered from earlier channels are discarded with this return.
      return fail("nix search failed with status {}: {}", optional_code(search.status),
                  utils::truncate_error(system::nix::lossy(search.stderr_text), kMaxErrorBytes));
    }
    auto hits = wire::parse(search.stdout_text);
    if (!hits)
      return fail(rephrased(hits.error(), "Failed to parse JSON output from nix search: {}", hits.error().message()));
    // Valid JSON that is not an object holds no attribute paths, so the channel counts as having
    // no hits.
    if (!hits->is_object()) continue;

    // Members come in ascending byte order of their attribute paths. Hits are
    // classified one by one, only while the list still has room: a hit past
    // the limit, or one already listed from an earlier channel, cannot change
    // the answer.
    for (auto it = hits->begin(); it != hits->end() && results.size() < limit; ++it) {
      const std::string& attr_path = it.key();
      // Tested before classification, so a duplicate does not cost another nix process. The entry
      // from the earlier channel stays.
      if (attr_paths.contains(attr_path)) continue;
      if (stop.stop_requested()) return fail("nix: cancelled");
      auto [target, hint] = classify_hit(config_dir, channel, attr_path, stop);
      // Takes no place under the limit and is not recorded in attr_paths, so a later channel that
      // offers the same path for this platform can still list it.
      if (target == Target::UnavailableOnHostPlatform) continue;
      // The name is the part after the last dot: "a.b.hello" gives "hello", and a path without a
      // dot is used whole.
      const std::size_t dot = attr_path.rfind('.');
      results.push_back({
          .name = dot == std::string::npos ? attr_path : attr_path.substr(dot + 1),
          .attr_path = attr_path,
          .channel = channel,
          .version = string_or(it.value(), "version", "unknown"),
          .description = string_or(it.value(), "description", "No description"),
          .install_via = target,
          .additional_info = std::move(hint),
      });
      attr_paths.insert(attr_path);
    }
  }
  return results;
}

}  // namespace ravlin::evolve::search_packages
