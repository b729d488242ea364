/*
 * Compares the files a configuration wants to place with what is on disk now, without changing
 * anything. check_etc_clobber runs both evaluations first, then sends /etc entries through
 * etc_conflict_kind and etc_conflict, and xdg entries through xdg_warning. Only conflicts decide
 * ok; warnings travel beside them in the same result.
 */
#include "system/etc_preflight.hpp"

#include <optional>
#include <system_error>

#include "os/files.hpp"
#include "utils/files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::system::etc_preflight {

namespace fs = std::filesystem;
using shared_types::EtcClobberCheckResult;
using shared_types::EtcClobberConflict;
using shared_types::EtcClobberConflictKind;
using shared_types::ManagedFileRoot;
using shared_types::ManagedFileWarning;

namespace {

std::string text_of(const fs::path& path) { return utils::to_valid_utf8(path.string()); }

// The link's own text when the path is a symbolic link.
std::optional<std::string> link_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
  const fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return text_of(target);
}

// Needed before joining paths: appending an absolute path with the / operator of fs::path discards
// the left side, so "/etc" / "/zshrc" would give "/zshrc".
std::string_view without_leading_slashes(std::string_view target) {
  while (target.starts_with('/')) target.remove_prefix(1);
  return target;
}

bool same_path(const fs::path& a, const fs::path& b) { return utils::path_components(a) == utils::path_components(b); }

// Returns nothing when activation may go ahead. The tests run from cheap to costly: existence, own
// link, file type, and the content hash last.
std::optional<EtcClobberConflictKind> etc_conflict_kind(const nix::NixEnvironmentEtcEntry& entry, const fs::path& path,
                                                        const fs::path& expected) {
  const auto found = os::stat(path.c_str());
  if (!found) {
    if (found.error().code == ENOENT) return std::nullopt;  // missing, or a dangling link
    // Other errors, such as a folder that may not be searched, count as a conflict because the
    // state of the file is unknown.
    return EtcClobberConflictKind::Unreadable;
  }
  const struct stat& st = *found;
  std::error_code ec;
  // A link that leads elsewhere is not a conflict by itself; the checks below then judge the file
  // behind it.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path target = fs::read_symlink(path, ec);
    if (!ec && same_path(target, expected)) return std::nullopt;  // already nix-darwin's
  }
  if (!S_ISREG(st.st_mode)) return EtcClobberConflictKind::NonRegularTarget;
  // With no known hashes no content could match, so the file is not read at all.
  if (entry.known_sha256_hashes.empty()) return EtcClobberConflictKind::UnrecognizedContent;
  auto content = utils::read_file(path);
  if (!content) return EtcClobberConflictKind::Unreadable;
  const std::string digest = utils::sha256_hex(*content);
  for (const auto& known : entry.known_sha256_hashes)
    if (known == digest) return std::nullopt;
  return EtcClobberConflictKind::UnrecognizedContent;
}

std::optional<ManagedFileWarning> xdg_warning(const nix::NixHomeManagerXdgConfigFileEntry& entry) {
  const fs::path path = fs::path(entry.xdg_config_home) / std::string(without_leading_slashes(entry.target));
  std::error_code ec;
  const fs::file_status followed = fs::status(path, ec);
  // fs::status follows links, so a dangling link counts as missing. Folders give no warning
  // either.
  if (ec || !fs::exists(followed) || fs::is_directory(followed)) return std::nullopt;
  const std::optional<std::string> link = link_text(path);
  // Without a known source a link cannot be recognised as the expected one, so it is reported like
  // a plain file.
  if (link && entry.source && same_path(*link, *entry.source)) return std::nullopt;
  ManagedFileWarning warning;
  warning.path = text_of(path);
  warning.target = entry.target;
  warning.managed_root = ManagedFileRoot::XdgConfig;
  warning.user = entry.user;
  warning.current_link_target = link;
  warning.expected_link_target = entry.source;
  warning.backup_extension = entry.backup_file_extension;
  return warning;
}

}  // namespace

EtcClobberConflict etc_conflict(const nix::NixEnvironmentEtcEntry& entry, const fs::path& path,
                                const fs::path& expected_static_path, EtcClobberConflictKind kind) {
  EtcClobberConflict conflict;
  conflict.path = text_of(path);
  conflict.target = entry.target;
  conflict.expected_static_path = text_of(expected_static_path);
  conflict.current_link_target = link_text(path);
  conflict.known_sha256_hashes = entry.known_sha256_hashes;
  conflict.kind = kind;
  return conflict;
}

Result<EtcClobberCheckResult> check_etc_clobber(std::string_view config_dir, std::string_view host,
                                                const PreflightPaths& paths) {
  const auto etc_entries = TRY(nix::get_nix_environment_etc_entries(host, config_dir));
  const auto xdg_entries = TRY(nix::get_nix_home_manager_xdg_config_file_entries(host, config_dir));

  EtcClobberCheckResult result;
  // Counts the evaluated entries, including xdg entries skipped below: 5 etc and 3 xdg entries
  // give 8 even when 2 of them are forced.
  result.checked = etc_entries.size() + xdg_entries.size();
  for (const auto& entry : etc_entries) {
    const std::string rel(without_leading_slashes(entry.target));
    const fs::path path = paths.etc / rel;
    // For the target "/ssh/config", path is "<etc>/ssh/config" and expected is
    // "<etc>/static/ssh/config".
    const fs::path expected = paths.etc / "static" / rel;
    if (auto kind = etc_conflict_kind(entry, path, expected))
      result.conflicts.push_back(etc_conflict(entry, path, expected, *kind));
  }
  for (const auto& entry : xdg_entries) {
    if (entry.force || !entry.backup_file_extension) continue;
    if (auto warning = xdg_warning(entry)) result.warnings.push_back(std::move(*warning));
  }
  result.ok = result.conflicts.empty();
  return result;
}

}  // namespace ravlin::system::etc_preflight
