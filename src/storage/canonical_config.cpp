/*
 * Decides whether a path is the canonical configuration directory and, when that directory is not
 * ready, creates it through a privileged shell script run by osascript. The setup nests two
 * languages: the path and user name are quoted for the shell first, then the finished script is
 * escaped as an AppleScript string. That order must hold, because AppleScript's layer is undone
 * first. A ready directory ends the work before a user name is looked up or a process started.
 */
#include "storage/canonical_config.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "os/files.hpp"
#include "os/processes.hpp"
#include "os/users.hpp"
#include "utils/text.hpp"

namespace ravlin::storage::canonical_config {

namespace fs = std::filesystem;

namespace {

// An error, such as a missing path, yields the input unchanged, so the comparison still works
// before the directory exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Components without empty ones, so "a//b/" and "a/b" compare equal.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == "/") {
      // The root is kept only as the first component: "/etc//nix-darwin/" gives "/", "etc",
      // "nix-darwin".
      if (out.empty() && text == "/") out.push_back("/");
      continue;
    }
    out.push_back(text);
  }
  return out;
}

Result<std::string> current_user_name() {
  const auto entry = os::user_by_id(os::user_id());
  if (!entry) return fail(os_error_text(entry.error()));
  if (!*entry || (*entry)->name.empty()) return fail("no account entry for the current user");
  return (*entry)->name;
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

bool is_canonical_config_path(const fs::path& path, const fs::path& canonical) {
  return components(resolved(path)) == components(resolved(canonical));
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string admin_applescript(std::string_view shell_script) {
  std::string escaped;
  for (char c : shell_script) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped.push_back(c);
    }
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

Result<void> ensure_canonical_dir_ready(const Options& options) {
  const fs::path& dir = options.dir;
  if (const auto st = os::stat(dir.c_str()); st && S_ISDIR(st->st_mode) && (st->st_mode & S_IWUSR)) return {};

  auto user = options.user_name ? options.user_name() : current_user_name();
  if (!user) return fail(rephrased(user.error(), "Failed to resolve username: {}", user.error().message()));

  const std::string quoted_dir = shell_quote(dir.string());
  // With set -e a failed mkdir ends the script, so chown does not run and the exit status reports
  // the failure.
  const std::string script = fmt::format("set -e\nmkdir -p {}\nchown -R {} {}", quoted_dir, shell_quote(*user),
                                         quoted_dir);
  process::Command command("osascript", {"-e", admin_applescript(script)});
  command.env = options.env;
  auto output = process::run(command);
  if (!output)
    return fail(
        rephrased(output.error(), "Failed to run privileged setup for {}: {}", dir.string(), output.error().message()));
  if (output->status.success()) return {};

  // Standard output supplies the detail only when the error output is blank.
  std::string detail(utils::trim_unicode(output->stderr_text));
  if (detail.empty()) detail = std::string(utils::trim_unicode(output->stdout_text));
  if (lowercase(detail).find("user canceled") != std::string::npos) {
    return fail("Administrator approval is required to configure {}.", dir.string());
  }
  return fail("Failed to configure {}: {}", dir.string(), detail);
}

}  // namespace ravlin::storage::canonical_config
