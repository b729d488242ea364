#pragma once
// Homebrew on the Mac against Homebrew in the configuration.
//
// Reading: what `brew` has installed (the scan), what the host declares
// under `homebrew` (by `nix eval`, else read from the configuration's own
// files), and the names installed but not declared (the diff), re-checked
// against a fresh scan before anything is written.
//
// Writing: the adoption of a diff into its write target (the app-managed
// JSON data ".ravlin/homebrew/data.json" with its module tree, another JSON
// file, or a Nix file), and the adding of chosen items to the app-managed
// data; both wrapped in the app-made edit bookkeeping.
//
// `brew` is found by name on the Nix search path (PATH is set to it and
// nothing else of the environment changes).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/homebrew.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::managed_edits::homebrew_adopt {

// The write targets, relative to the configuration directory.
inline constexpr std::string_view kRavlinDataTarget = ".ravlin/homebrew/data.json";
inline constexpr std::string_view kHomebrewModuleTarget = "modules/darwin/homebrew.nix";
inline constexpr std::string_view kFlakePartsTarget = "flake-modules/darwin.nix";

// `brew --version` starts and exits with status 0.
bool is_homebrew_installed();

// An empty state: no names, the flag and target given, checked now.
shared_types::HomebrewState make_homebrew_state(bool installed, std::optional<std::string> write_target);

// The formulae installed on request, the casks and the taps (without the
// core and cask taps of Homebrew itself), each line of brew's output one
// name. Without Homebrew (`brew --version` fails) the lists are empty; where
// Homebrew runs, a list it cannot give fails the scan ("could not scan
// Homebrew: failed to scan Homebrew casks: brew command returned non-zero
// exit code", with brew's complaint when it printed one).
Result<shared_types::HomebrewState> scan_homebrew();

// What the host declares: `nix eval` of `darwinConfigurations."<host>".config.homebrew`
// (the write target then comes from the files); when the evaluation fails,
// what load_nix_config_homebrew reads. Never fails.
shared_types::HomebrewState load_nix_homebrew(const std::filesystem::path& config_dir, std::string_view host);

// The declared names as the configuration's files hold them: the JSON data
// when it reads, else "modules/darwin/homebrew.nix", else
// "flake-modules/darwin.nix" (string lists found without evaluating), with
// that file as write target. Never fails.
shared_types::HomebrewState load_nix_config_homebrew(const std::filesystem::path& config_dir);

// A Homebrew JSON data file as it stands (any JSON value); three empty lists
// for a missing file. Errors: "failed to read Homebrew data file '{}'",
// "failed to parse Homebrew data file '{}'".
Result<wire::Value> read_homebrew_data(const std::filesystem::path& file);

// Per kind, the installed names that the declared list does not hold, in the
// installed order; flag from the installed state, target from the declared.
shared_types::HomebrewState compute_homebrew_diff(const shared_types::HomebrewState& installed,
                                                  const shared_types::HomebrewState& declared);

// scan_homebrew (its failure is the failure), load_nix_homebrew,
// compute_homebrew_diff.
Result<shared_types::HomebrewState> get_homebrew_state_diff(const std::filesystem::path& config_dir,
                                                            std::string_view host);

// The requested names that a fresh diff still holds, per kind and in the
// requested order; target, flag and time from the fresh diff.
shared_types::HomebrewState sanitize_homebrew_diff(const shared_types::HomebrewState& requested,
                                                   const shared_types::HomebrewState& installed,
                                                   const shared_types::HomebrewState& declared);

// Appends each name not yet in the array `key` of the object (as a string).
// Errors: "Homebrew data must be a JSON object", "Homebrew data key '{}' must
// be an array". No names change nothing.
Result<void> merge_json_array(wire::Value& data, std::string_view key, const std::vector<std::string>& names);

// Writes the app-managed module tree under ".ravlin" (the tree module, the
// Homebrew module, its description and its empty data), each file only when
// it is missing. Answers the data file's path.
Result<std::filesystem::path> ensure_ravlin_homebrew_module(const std::filesystem::path& config_dir);

// Adds "./.ravlin" to the modules list of "flake.nix" (written only when
// that changed it). Errors: "cannot enable Ravlin Homebrew module because
// '{}' does not exist", "failed to read flake file '{}'", "failed to inject
// Ravlin module import into '{}'", "failed to write flake file '{}'".
Result<void> ensure_ravlin_module_import(const std::filesystem::path& config_dir);

// Writes the diff's names into its write target (the app-managed data when
// it has none): JSON targets are merged, Nix targets get "add" edits of
// homebrew.taps, homebrew.brews and homebrew.casks. A diff without names
// touches nothing.
Result<void> apply_homebrew_import(const shared_types::HomebrewState& diff, const std::filesystem::path& config_dir,
                                   bool auto_format);

// Merges the named items (trimmed; casks, then brews, then taps) into the
// app-managed data, after making sure the tree exists and is imported.
// Answers the data file's path. Errors: "at least one Homebrew item is
// required", "at least one named Homebrew item is required", and those of
// the steps.
Result<std::filesystem::path> add_homebrew_items_to_config(const std::filesystem::path& config_dir,
                                                           const std::vector<shared_types::HomebrewItem>& items);

// The adoption of a diff the front end sends back, for the host that the
// command layer resolved: a fresh scan (refused, before anything is touched,
// when it fails or finds no Homebrew), prepare, the declared state, the diff
// sanitised against them (only names still installed and undeclared, the
// inferred target), written, then finalize with the number of names. A
// failed write puts the configuration back from the backup snapshot and
// fails with "Failed to apply Homebrew diff".
Result<shared_types::ConfigEditApplyResult> apply_homebrew_diff(const platform::AppHandle& app, std::string_view host,
                                                                const shared_types::HomebrewState& submitted,
                                                                std::stop_token stop = {});

// The adding of chosen items. Every named item must be one the fresh scan
// lists under its kind ("Homebrew {kind} '{name}' is not installed on this
// Mac" otherwise, before anything is touched): names from the front end are
// never written unchecked. Then prepare, the items added ("Failed to add
// Homebrew items", after which the configuration is put back), and finalize
// with the number of named items.
Result<shared_types::ConfigEditApplyResult> add_homebrew_items(const platform::AppHandle& app,
                                                               const std::vector<shared_types::HomebrewItem>& items,
                                                               std::stop_token stop = {});

}  // namespace ravlin::managed_edits::homebrew_adopt
