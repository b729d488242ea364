#pragma once
// Starting from a configuration that already exists: a GitHub repository in
// a short form, any git URL, or a ZIP archive. Locating the flake in the
// imported tree and moving it into place is the caller's part.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::bootstrap::import {

struct RepoRef {
  std::string clone_url;
  std::string owner;
  std::string repo;  // without a trailing ".git"
  std::optional<std::string> git_ref;
  std::optional<std::string> subdir;
  bool operator==(const RepoRef&) const = default;
};

// Reads "owner/repo", "github:owner/repo", "github.com/owner/repo", an
// https, http or ssh URL or the SSH short form "git@host:path", each with the
// optional query "?ref=<branch>&dir=<subdirectory>".
Result<RepoRef> parse_repo_ref(std::string_view text);

// A relative path of plain components: no leading "/", no empty, "." or ".."
// component.
Result<void> validate_subdir(std::string_view subdir);

// The subdirectory inside a cloned tree, with symbolic links resolved; it
// must exist and stay inside the tree.
Result<std::filesystem::path> resolve_subdir(const std::filesystem::path& root, std::string_view subdir);

// A short-lived GitHub clone token and the address to clone from with it.
struct CloneToken {
  std::string token;
  std::string clone_url;
  bool operator==(const CloneToken&) const = default;
};

// Asks the product's web server for a short-lived GitHub clone token for
// owner and repository, waiting for the answer.
using CloneTokenSource = std::function<Result<CloneToken>(const std::string& owner, const std::string& repo)>;

// The clone token to use for the reference: asked for only when a source is
// given and the clone URL is a GitHub https address. A failure is logged as
// a warning and gives none.
std::optional<CloneToken> request_clone_token(const CloneTokenSource* token_source, const RepoRef& ref);

// Clones the reference into a destination that does not exist or is an
// empty directory, with the clone credentials: with a GitHub clone token from
// the source, from the token's address (the reference's when it names none)
// with the token, which only ever goes to that address; otherwise with the
// configured credentials. No log line or error holds a credential.
Result<void> materialize_repo(const CloneTokenSource* token_source, const RepoRef& ref,
                              const std::filesystem::path& destination);

// True for entries that are never extracted: "__MACOSX" and everything
// below it, ".DS_Store" files and "Icon\r" files, and empty names.
bool should_skip_zip_entry(std::string_view name);

// Bounds on what one archive may unpack to.
struct ZipLimits {
  std::uint64_t max_entries = 50'000;
  std::uint64_t max_total_bytes = 1ull << 30;  // 1 GiB
};

// Extracts the archive into the destination (a single top folder shared by
// every entry is stripped), refusing entries that would land outside it,
// then fills the template placeholders of ".nix" files with this machine's
// host and user name.
Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         const ZipLimits& limits = {});

}  // namespace ravlin::bootstrap::import
