#pragma once
// The generated option-documentation cache: option files evaluated by the
// user's `nix` from the nix-darwin and home-manager flakes, kept in the
// application data folder with a freshness record, and the loader that
// builds an index from them, generating what is missing or stale.
//
// Files of the cache folder:
//   "nix-darwin-docs.json", "home-manager-docs.json": option files (two-space
//     indentation, keys "option_path", "option_type", "summary", sorted by
//     option path, one final newline), each written when its set was
//     generated;
//   "docs-cache-meta.json": {"schema_version":1,"generated_at":<unix seconds>},
//     written after both sets were produced.
// The cache is fresh for 7 days (604,800 seconds) after "generated_at"; a
// time in the future counts as fresh. It is complete when both option files
// exist and it is fresh.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "docs/docs_system.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/task_group.hpp"
#include "wire/json.hpp"

namespace ravlin::docs::generated_docs {

inline constexpr std::string_view kNixDarwinFile = "nix-darwin-docs.json";
inline constexpr std::string_view kHomeManagerFile = "home-manager-docs.json";
inline constexpr std::string_view kMetaFile = "docs-cache-meta.json";
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::uint64_t kFreshForSeconds = 604'800;

// The cache file of a set.
std::string_view cache_file_name(docs_system::DocsSource source);

// The Nix expression whose build holds the set's "options.json".
std::string_view nix_expression(docs_system::DocsSource source);

// Builds the expression with the user's `nix` in `dir` ("build --impure
// --no-link --json --expr <expression>") and answers the store path of the
// first build's output. The result is read from the JSON form, which every
// Nix since 2.4 prints; "--print-out-paths" is newer than the Nix some
// distributions ship (Debian 12's 2.8 refuses it). `label` names the set in
// messages: "failed to run nix build for <label> options" (with the start
// failure), "failed to generate <label> options JSON: <standard error>",
// "nix build for <label> returned invalid UTF-8", "nix build for <label>
// returned no output path". A stop request ends the build.
Result<std::filesystem::path> build_output_path(std::string_view expression, const std::filesystem::path& dir,
                                                std::string_view label, std::stop_token stop = {});

// Replaces the file at once: its folder (and missing parents) created, the
// bytes written to a temporary file beside it, flushed, renamed over the
// target, then the folder flushed (failures of that last step ignored).
// Errors: "<path> has no parent directory", "failed to create temp cache file
// in <dir>", "failed to write temp cache file for <path>", "failed to sync
// temp cache file for <path>", "failed to move temp cache file into place at
// <path>", each with the system's error as cause.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The option file of an "options.json" document (an object mapping option
// names to objects with "description" and "type"): members in byte order of
// their names, non-objects skipped, a missing or non-string description
// written as "", a missing or non-string type as null. Not validated.
std::string docs_json_from_options(const wire::Value& options);

// The set's option file: the cache file when not forced and it is valid
// (missing: silently generated; unreadable or invalid: generated after a
// warning), otherwise generated with `nix build` run in `dir` and written to
// the cache file. A stop request ends a running `nix build`.
Result<std::string> read_or_generate_docs_json(docs_system::DocsSource source, const std::filesystem::path& dir,
                                               bool force, std::stop_token stop = {});
Result<std::string> generate_nix_darwin_docs_json(const std::filesystem::path& dir, bool force,
                                                  std::stop_token stop = {});
Result<std::string> generate_home_manager_docs_json(const std::filesystem::path& dir, bool force,
                                                    std::stop_token stop = {});

// The index of the generated cache in `cache_dir`.
class GeneratedDocsIndexLoader final : public docs_system::DocsIndexLoader {
 public:
  // `clock` tells the time for freshness and the record; the nix-darwin set
  // is produced on a task of `tasks` while the home-manager set is produced
  // on the caller's thread; `stop` ends both.
  GeneratedDocsIndexLoader(std::filesystem::path cache_dir, const utils::Clock& clock, utils::TaskGroup& tasks,
                           std::stop_token stop = {});

  static bool has_cached_docs(const std::filesystem::path& dir, const utils::Clock& clock);
  static bool cache_meta_is_fresh(const std::filesystem::path& dir, const utils::Clock& clock);
  // The index of the two cache files as they are (nothing generated):
  // "failed to read <file name>" or the validation error of the first file
  // that is not usable.
  static Result<docs_system::DocsIndex> load_cached_files(const std::filesystem::path& dir);

  // The cached index when the cache is complete and usable; otherwise both
  // sets produced (a stale cache forces generation of both), the freshness
  // record rewritten and the index built. When producing fails, the stale
  // cache files still serve if they are usable.
  Result<docs_system::DocsIndex> load() override;

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

 private:
  std::filesystem::path cache_dir_;
  const utils::Clock& clock_;
  utils::TaskGroup& tasks_;
  std::stop_token stop_;
};

}  // namespace ravlin::docs::generated_docs
