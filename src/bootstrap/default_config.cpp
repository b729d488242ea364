/*
 * Sets up the user's configuration directory as a git repository holding a Nix flake. A directory
 * that already has a flake.nix is only initialised, committed and tagged; otherwise a bundled
 * template is chosen, copied with its placeholders filled in, committed and tagged, and then
 * locked if Nix is installed. Failures travel up as results with a prefix naming the step, but a
 * failed tag, or a failed lock during bootstrap, is only logged. The host and user name probes
 * supply values for the placeholders.
 */
#include "bootstrap/default_config.hpp"

#include <vector>

#include <fmt/format.h>

#include "bootstrap/is_nix_file.hpp"
#include "bootstrap/templates.hpp"
#include "env/variables.hpp"
#include "git/exec.hpp"
#include "git/init.hpp"
#include "logging/log.hpp"
#include "os/files.hpp"
#include "os/processes.hpp"
#include "os/users.hpp"
#include "platform/resources.hpp"
#include "state/config_dir.hpp"
#include "system/nix/command.hpp"
#include "system/nix/queries.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::bootstrap::default_config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "ravlin::bootstrap::default_config";
constexpr std::chrono::seconds kProbeTimeout{10};
// Locking may download every input of the flake.
constexpr std::chrono::minutes kFlakeLockTimeout{10};

std::string ec_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Creates or truncates the file and writes the bytes; the system's error
// text on failure.
std::optional<std::string> write_bytes(const fs::path& path, std::string_view bytes) {
  auto fd = os::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return os_error_text(fd.error());
  if (auto written = os::write_all(fd->get(), bytes); !written) return os_error_text(written.error());
  // Closed by hand because a file system may report a failed write only at close.
  if (auto closed = fd->close(); !closed) return os_error_text(closed.error());
  return std::nullopt;
}

std::string lossy_trimmed(std::string_view bytes) {
  // Bytes are made valid UTF-8 before trimming, which removes the newline that commands print
  // after their answer. The result is copied within the same statement, while the converted text
  // still exists.
  return std::string(utils::trim_unicode(utils::to_valid_utf8(bytes)));
}

// Tags the commit with its base tag; a failure is only logged.
void tag_base(const fs::path& repo, const std::string& hash, std::string_view failure_text) {
  if (auto tagged = git::exec::tag_commit(repo, base_tag_name(hash), hash, /*force=*/false); !tagged) {
    // The wording arrives as an argument, so it needs fmt::runtime and must hold one "{}" for the
    // error. The finished text is then logged through "{}", so braces inside an error are not read
    // as a format.
    logging::warn(kLogTarget, "{}", fmt::format(fmt::runtime(failure_text), tagged.error()));
  }
}

}  // namespace

std::string base_tag_name(std::string_view commit_hash) {
  // Eight characters of the hash follow the prefix: "0123456789abcdef" ends in "01234567". A
  // shorter hash is used whole.
  return std::string(kBaseTagPrefix) + std::string(commit_hash.substr(0, 8));
}

Result<std::string> template_dir_name(std::optional<std::string_view> requested) {
  // A missing name and one of blanks only both become empty and select the default. The match is
  // case-sensitive after trimming, and what is returned is a directory name, which may differ from
  // the template's name: " flake-parts " gives "base".
  const std::string_view name = requested ? utils::trim_unicode(*requested) : std::string_view{};
  if (name.empty() || name == "nix-darwin-determinate") return std::string("nix-darwin-determinate");
  if (name == "nixos-unified") return std::string("nixos-unified");
  if (name == "flake-parts") return std::string("base");
  return fail("Unknown starter template '{}'", name);
}

Result<std::string> detect_hostname(const std::optional<process::Environment>& env) {
  process::Command scutil("scutil", {"--get", "LocalHostName"});
  scutil.env = env;
  scutil.timeout = kProbeTimeout;
  // Any failure here, or an empty answer, falls through to the hostname command; only that second
  // command's failure reaches the caller. Each probe has its own timeout of 10 seconds, so both
  // together can take about 20.
  if (auto out = process::run(scutil); out && out->status.success()) {
    std::string name = lossy_trimmed(out->stdout_text);
    if (!name.empty()) return name;
  }
  process::Command hostname("hostname");
  hostname.env = env;
  hostname.timeout = kProbeTimeout;
  auto out = process::run(hostname);
  if (!out) return fail(rephrased(out.error(), "Failed to execute hostname command: {}", out.error().message()));
  if (!out->status.success()) return fail("Failed to get hostname: {}", utils::to_valid_utf8(out->stderr_text));
  std::string name = lossy_trimmed(out->stdout_text);
  if (name.empty()) return fail("Hostname is empty");
  return name;
}

std::string detect_username() {
  // The lookup can fail, or succeed without finding a user, hence the two tests. This function
  // reports no error: it falls back to USER and then to "unknown".
  if (const auto found = os::user_by_id(os::effective_user_id()); found && *found) {
    const std::string& name = (*found)->name;
    // A name that is not UTF-8 cannot go into a Nix file as text: use USER.
    if (!name.empty() && utils::is_valid_utf8(name)) return name;
  }
  if (auto user = env::variable("USER")) return std::move(*user);
  return "unknown";
}

Result<void> validate_template_hostname(std::string_view name) {
  // The name is put into file names and Nix text, so path separators, quotes and blanks must not
  // get in, and "." and ".." would name directories. "mac-2.local" passes; "my mac" fails on its
  // space, and any non-ASCII letter fails on its bytes.
  bool valid = !name.empty() && name != "." && name != "..";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) valid = false;
  }
  if (!valid) return fail("Invalid hostname '{}': use letters, digits, '.', '_' and '-'", name);
  return {};
}

// Copies one directory level and calls itself for each subdirectory. The result tells whether a
// host name placeholder was met in an entry's name or in a Nix file's text; the contents of other
// files are not searched. An error stops the copy at once, and what was already written stays.
Result<bool> copy_template_dir(const fs::path& source, const fs::path& destination, std::string_view host,
                               std::string_view platform, std::string_view user) {
  std::error_code ec;
  // A destination that already exists is no error, which the top level relies on: the target
  // directory is there before the copy starts.
  fs::create_directories(destination, ec);
  if (ec) return fail("Failed to create directory {}: {}", destination.string(), ec_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail("Failed to read directory {}: {}", source.string(), ec_text(ec));

  bool seen = false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("Failed to read directory entry: {}", ec_text(ec));
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // The template's own repository data must not land in the target, which gets a repository of
    // its own.
    if (name == ".git" || name == ".DS_Store") continue;
    std::error_code st_ec;
    // Looks at the entry itself instead of what a link points to; otherwise the symlink test below
    // would never match and linked directories would be walked.
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) return fail("Failed to inspect {}: {}", path.string(), ec_text(st_ec));
    if (fs::is_symlink(st)) {
      logging::warn(kLogTarget, "Skipping symlink in template: {}", path.string());
      continue;
    }
    std::string target_name = name;
    // Placeholders are replaced only in names that are valid text; any other name is kept byte for
    // byte.
    if (utils::is_valid_utf8(name)) {
      if (name.find(templates::kHostnamePlaceholder) != std::string::npos ||
          name.find(templates::kHostnameBracesPlaceholder) != std::string::npos) {
        seen = true;
      }
      target_name = templates::apply_template_placeholders_to_name(name, host, platform, user);
    }
    const fs::path target = destination / target_name;

    // Entries that are neither regular files nor directories, such as sockets, match no branch and
    // are left out without a message.
    if (fs::is_regular_file(st)) {
      if (is_nix_file(path)) {
        auto text = utils::read_file(path);
        if (!text) return fail("Failed to read {}: {}", path.string(), utils::system_error_text(text.error(), path));
        if (!utils::is_valid_utf8(*text)) {
          return fail("Failed to read {}: stream did not contain valid UTF-8", path.string());
        }
        if (text->find(templates::kHostnamePlaceholder) != std::string::npos) seen = true;
        const std::string filled = templates::apply_template_placeholders_to_string(*text, host, platform, user);
        if (auto failure = write_bytes(target, filled)) {
          return fail("Failed to write {}: {}", target.string(), *failure);
        }
      } else {
        // Copied as raw bytes, so images and other binary files need not be UTF-8 and any
        // placeholders in them stay as they are.
        fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("Failed to copy {}: {}", path.string(), ec_text(ec));
      }
    } else if (fs::is_directory(st)) {
      // The recursive call stands in a statement of its own. Folded into `seen || ...` it would be
      // skipped once `seen` is true, and later subdirectories would not be copied.
      const bool inner = TRY(copy_template_dir(path, target, host, platform, user));
      seen = seen || inner;
    }
  }
  return seen;
}

Result<bool> scaffold_template(const fs::path& template_dir, const fs::path& target, std::string_view host,
                               std::string_view platform, std::string_view user) {
  // Checked before the target is touched, so a bad host name leaves no files behind.
  TRY_VOID(validate_template_hostname(host));

  std::error_code ec;
  // The target must already exist: opening a missing directory sets the error.
  fs::directory_iterator it(target, ec);
  if (ec) return fail("Failed to check bootstrap safety: Failed to read directory: {}", ec_text(ec));
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // A lone ".git" is accepted, so a freshly initialised repository can be filled. Any other entry,
  // hidden ones included, refuses the whole operation.
  const bool acceptable = names.empty() || (names.size() == 1 && names.front() == ".git");
  if (!acceptable) {
    return fail("Target directory '{}' is not empty. Remove existing files before bootstrapping.", target.string());
  }

  const bool seen = TRY(copy_template_dir(template_dir, target, host, platform, user));
  // The repository must exist before the commit, and the commit before the tag, which needs its
  // hash. Files copied earlier are not removed when one of these steps fails.
  if (auto init = git::init::init_repo(target); !init)
    return fail(restated(init.error(), "Failed to init git: {}", init.error()));
  auto commit = git::exec::commit_all(target, std::string(kInitialCommitMessage));
  if (!commit) return fail(restated(commit.error(), "Failed to commit: {}", commit.error()));
  tag_base(target, commit->hash, "Failed to tag initial commit as base: {}");
  return seen;
}

Result<fs::path> find_template_dir(const fs::path& resource_dir, std::string_view name) {
  const std::string dir(name);
  // The first match wins. For "base" under /r these are /r/base, /r/templates/base and
  // /r/_up_/templates/base. A candidate counts only with a flake.nix inside, and one that cannot
  // be examined is passed over like a missing one.
  for (const fs::path& candidate :
       {resource_dir / dir, resource_dir / "templates" / dir, resource_dir / "_up_" / "templates" / dir}) {
    std::error_code ec;
    if (fs::exists(candidate, ec) && fs::exists(candidate / "flake.nix", ec)) return candidate;
  }
  return fail("Template directory '{}' not found. Searched in: {:?}", name, resource_dir.string());
}

Result<void> lock_and_commit_flake(const fs::path& dir, const FlakeLockOptions& options) {
  process::Command nix("nix", {"flake", "lock"});
  // The environment is filled in first, because the next line writes into it. PATH is then
  // replaced, not extended, even when the caller gave an environment.
  nix.env = options.env ? *options.env : process::current_environment();
  (*nix.env)["PATH"] = options.search_path;
  // `nix flake lock` works on the flake in the current directory.
  nix.cwd = dir;
  nix.timeout = kFlakeLockTimeout;
  auto out = system::nix::run_nix(nix);
  if (!out) return fail(rephrased(out.error(), "Failed to run nix flake lock: {}", out.error().message()));
  if (!out->status.success()) {
    // A timeout is told apart here because the error output of a stopped command may not explain
    // it.
    if (out->timed_out) return fail("Failed to generate flake.lock: timed out");
    return fail("Failed to generate flake.lock: {}", utils::to_valid_utf8(out->stderr_text));
  }
  auto commit = git::exec::commit_all(dir, std::string(kFlakeLockCommitMessage));
  if (!commit) {
    // The lock file was already up to date: this is success, with no new commit and no further
    // tag.
    if (commit.error().payload<git::exec::NothingToCommit>() != nullptr) return {};
    return fail(restated(commit.error(), "Failed to commit flake.lock: {}", commit.error()));
  }
  // The tag's name comes from the commit's hash, so this one stands beside the tag of the initial
  // commit.
  tag_base(dir, commit->hash, "Failed to tag flake.lock commit as base: {}");
  return {};
}

Result<void> bootstrap_with_template(const platform::AppHandle& app, std::string_view host,
                                     std::optional<std::string_view> template_name) {
  auto ensured = state::config_dir::ensure_config_dir_exists(app);
  if (!ensured) return fail(rephrased(ensured.error(), "Failed to ensure config dir: {}", ensured.error().message()));
  const fs::path dir(*ensured);

  std::error_code ec;
  // The presence of flake.nix alone decides the path. On this branch the host and template name
  // are neither used nor checked, and no lock is made.
  if (fs::exists(dir / "flake.nix", ec)) {
    // An existing configuration: only make it a repository with a base.
    if (auto init = git::init::init_repo(dir); !init)
      return fail(restated(init.error(), "Failed to init git: {}", init.error()));
    auto commit = git::exec::commit_all(dir, std::string(kInitialCommitMessage));
    if (!commit) return fail(restated(commit.error(), "Failed to commit: {}", commit.error()));
    tag_base(dir, commit->hash, "Failed to tag initial commit as base: {}");
    return {};
  }

  const std::string name = TRY(template_dir_name(template_name));
  const fs::path resources = TRY(platform::resource_dir(app));
  const fs::path tpl = TRY(find_template_dir(resources, name));
  logging::info(kLogTarget, "Using template from: {}", tpl.string());
  // Whether the placeholder was seen does not matter here; only a failure ends the bootstrap.
  TRY(scaffold_template(tpl, dir, host, kTemplatePlatform, detect_username()));

  system::nix::HostPaths paths;
  // Paths registered with the app replace the default ones for the check that follows.
  if (auto given = app.try_state<system::nix::HostPaths>()) paths = *given;
  if (system::nix::is_nix_installed(paths)) {
    // The template is already committed, so a failed lock, for example without a network, still
    // leaves a successful bootstrap. Without Nix the step is left out entirely.
    if (auto locked = finalize_flake_lock(app); !locked) {
      logging::info(kLogTarget, "Could not finalize flake.lock during bootstrap: {}", locked.error());
    }
  }
  return {};
}

Result<void> finalize_flake_lock(const platform::AppHandle& app) {
  auto ensured = state::config_dir::ensure_config_dir_exists(app);
  if (!ensured) return fail(rephrased(ensured.error(), "Failed to ensure config dir: {}", ensured.error().message()));
  // With no environment given, the lock runs in this process's own, with PATH set to the Nix
  // search path. The call blocks until Nix ends or the ten-minute limit is reached.
  return lock_and_commit_flake(*ensured, {system::nix::nix_search_path(), std::nullopt});
}

}  // namespace ravlin::bootstrap::default_config
