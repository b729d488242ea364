#pragma once
// Package search for the agent: `nix search` in each requested flake that
// the Nix registry knows, each hit classified by how it is best installed on
// the Mac (Homebrew for graphical applications, Nix for command-line
// packages), merged into one list without repeated attribute paths.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::evolve::search_packages {

// How a package is best installed.
enum class SearchResultInstallTarget {
  Homebrew,                   // a graphical application
  Either,                     // no firm answer
  System,                     // a command-line package, through Nix
  UnavailableOnHostPlatform,  // not built for this Mac (such hits are dropped)
  None,                       // do not install: the package is broken
};

// One hit. JSON: "name", "attrPath", "channel", "version", "description",
// "installVia", "additionalInfo" (null when there is no hint).
struct SearchPackageResult {
  std::string name;         // the attribute path after its last "."
  std::string attr_path;    // as `nix search` reports it
  std::string channel;      // as requested
  std::string version;      // "unknown" when the hit has none
  std::string description;  // "No description" when the hit has none
  SearchResultInstallTarget install_via = SearchResultInstallTarget::Either;
  std::optional<std::string> additional_info;
  bool operator==(const SearchPackageResult&) const = default;
};

const wire::EnumInfo<SearchResultInstallTarget>& wire_info(wire::Tag<SearchResultInstallTarget>);
const wire::RecordInfo<SearchPackageResult>& wire_info(wire::Tag<SearchPackageResult>);

// The terms `nix search` gets: the query as one term with `use_regex`,
// otherwise "^" + query + "$" split at white space (not escaped).
std::vector<std::string> search_terms(std::string_view query, bool use_regex);

// Whether a line of `nix registry list` has the field "flake:<channel>".
bool is_registered(std::string_view registry_text, std::string_view channel);

// The install target and hint that the outcome of `nix derivation show`
// gives (exit status success, its standard output and standard error).
std::pair<SearchResultInstallTarget, std::optional<std::string>> classify(bool success, std::string_view stdout_text,
                                                                          std::string_view stderr_text);

// Searches the channels in order until `limit` records are found. Nix runs
// in `config_dir` with the Nix search path and the flakes feature; a stop
// request kills the `nix` running and fails with "nix: cancelled".
Result<std::vector<SearchPackageResult>> execute_search_packages(const std::filesystem::path& config_dir,
                                                                 std::string_view query, std::size_t limit,
                                                                 bool use_regex,
                                                                 const std::vector<std::string>& channels,
                                                                 std::stop_token stop = {});

}  // namespace ravlin::evolve::search_packages
