/*
 * Probes and requests macOS permissions by filling in copies of one fixed table, in which each
 * record starts as pending. A check walks the whole table, picks a probe by record id (file
 * system, the groups of `id -Gn`, or the helper) and then sums up the required records. A request
 * runs the one action its id names and answers a fresh record with the resulting status. No state
 * is kept between calls: home folder, probes, helper and clock come in with the ProbeHost. Setting
 * up the helper has a fixed order: register, confirm authorization, then wait for an answer.
 */
#include "system/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "os/files.hpp"
#include "privileged_helper/client.hpp"
#include "process/process.hpp"
#include "utils/panic.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace ravlin::system::permissions {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAdminInstructions = "You will be prompted for your password when needed";
constexpr std::string_view kFullDiskInstructions =
    "First make sure ravlin is in your Applications folder (not running from the install disk image). Then go to "
    "System Settings → Privacy & Security → Full Disk Access and add ravlin to the list.";
constexpr std::string_view kAppManagementInstructions =
    "Open System Settings → Privacy & Security → App Management and enable ravlin. macOS does not expose a reliable "
    "way for ravlin to verify this grant.";
// This text stands in the table; the helper texts below replace it when a check or a request finds
// out which step is holding things up.
constexpr std::string_view kHelperInstructions =
    "Enable this once per device to allow ravlin to activate already-built system generations unattended.";
constexpr std::string_view kHelperNoSocketInstructions =
    "The helper is approved in Login Items, but its daemon is not running (no socket). Use Grant to re-register it, "
    "or toggle ravlin off and on in System Settings → General → Login Items & Extensions.";
constexpr std::string_view kHelperApprovalInstructions =
    "Approve ravlin in System Settings → General → Login Items & Extensions if macOS asks for background item "
    "approval.";
constexpr std::string_view kHelperNoBundleInstructions =
    "The unattended sync helper cannot be installed from a development build. Build a signed ravlin.app with "
    "`scripts/build-desktop-bundle`, drag it into /Applications and launch it from there to install the helper.";

constexpr std::string_view kFullDiskAccessSettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
constexpr std::string_view kAppManagementSettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AppBundles";

// The name is fixed, so a file left by an earlier request is truncated and removed by the next one
// instead of piling up.
constexpr std::string_view kFolderTestFile = ".ravlin-permission-test";

// Ten attempts have nine pauses between them: 9 × 300 ms = 2.7 s of sleeping, plus the time the
// probes themselves take.
constexpr int kHelperWaitAttempts = 10;
constexpr auto kHelperWaitPause = std::chrono::milliseconds(300);
// Shared by the single probe of a check and by each attempt of the wait loop, so raising it counts
// up to ten times there.
constexpr std::uint64_t kHelperProbeTimeoutSeconds = 2;

// std::errc conditions belong to the generic category, so an errno such as EACCES compares equal
// to std::errc::permission_denied, which is_permission_denied relies on.
std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

std::error_code open_directory(const fs::path& dir) {
  // Opening alone decides; no entry is read, so an empty directory counts as accessible.
  const auto opened = os::Directory::open(dir.c_str());
  return opened ? std::error_code() : errno_code(opened.error().code);
}

std::error_code read_metadata(const fs::path& path) {
  const auto st = os::stat(path.c_str());
  return st ? std::error_code() : errno_code(st.error().code);
}

// macOS refuses protected places with EPERM, file modes with EACCES.
bool is_permission_denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// A path written as a quoted string for log lines.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  // The bytes are made valid UTF-8 first, then quotes and backslashes are escaped: a"b is logged
  // as "a\"b".
  for (const char c : utils::to_valid_utf8(path.string())) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The status starts as pending, so a record whose probe is never run reports just that. Absent
// instructions stay absent rather than becoming an empty text.
Permission permission(std::string_view id, std::string_view name, std::string_view description, bool required,
                      bool can_request, std::optional<std::string_view> instructions) {
  return Permission{std::string(id),
                    std::string(name),
                    std::string(description),
                    required,
                    can_request,
                    PermissionStatus::Pending,
                    instructions ? std::optional<std::string>(*instructions) : std::nullopt};
}

// Builds the whole table and copies one record out of it. An id that is not in the table gives a
// default-made record, not an error, so callers pass only ids they have already matched.
Permission standing(std::string_view id) {
  for (auto& p : standing_permissions())
    if (p.id == id) return p;
  return {};
}

Permission with_status(Permission p, PermissionStatus status) {
  p.status = status;
  return p;
}

// The host must bring a task group; without one this panics before anything is started. Only the
// full-disk and app-management requests come here.
void open_settings(const ProbeHost& host, std::string_view address) {
  // Not waited for; a start failure changes nothing for the request.
  if (host.helper.tasks == nullptr) ravlin::panic("no task group to reap `open` in");
  (void)process::spawn_detached(process::Command("open", {std::string(address)}), *host.helper.tasks);
}

// Status and text travel together because the same pending status needs different advice depending
// on which step failed.
struct HelperState {
  PermissionStatus status;
  std::string instructions;
};

// The status of "privileged-helper" as the registration and the helper's
// own answer show it.
HelperState helper_state(const ProbeHost& host) {
  // Each step presupposes the one before it, so the first that fails decides the text. Only an
  // unavailable service gives unknown; later failures are pending, since the user can still act on
  // them.
  const auto service = privileged_helper::service::status(host.helper);
  if (!service.available) return {PermissionStatus::Unknown, service.detail.value_or("")};
  if (!service.authorized) return {PermissionStatus::Pending, std::string(kHelperInstructions)};
  if (!service.socket_available) return {PermissionStatus::Pending, std::string(kHelperNoSocketInstructions)};
  // A socket on disk does not prove that a daemon is listening, so the helper is asked. This is
  // one attempt without waiting, unlike the loop in await_helper_ready.
  const auto reply = privileged_helper::client::request_with_timeout(
      privileged_helper::protocol::HelperRequest::status(), kHelperProbeTimeoutSeconds, host.helper.socket);
  if (!reply)
    return {PermissionStatus::Pending, fmt::format("The helper is registered but did not answer a status probe: {}.",
                                                   reply.error().full_message())};
  if (reply->ok) return {PermissionStatus::Granted, std::string(kHelperInstructions)};
  return {PermissionStatus::Pending,
          fmt::format("The helper is running but refused this app: {}. Unattended sync will fall back to password "
                      "prompts until a matching signed build talks to it.",
                      reply->error.value_or("unknown error"))};
}

HelperState register_helper(const ProbeHost& host) {
  // Checked before anything is registered, so a run outside an app bundle leaves the system
  // untouched and opens no settings.
  if (!install_location::check_install_location(host.install).bundle_path) {
    logging::warn(kLogTarget, "privileged helper registration skipped: ravlin is not running from a .app bundle");
    return {PermissionStatus::Pending, std::string(kHelperNoBundleInstructions)};
  }
  if (auto registered = privileged_helper::service::macos::register_service(host.helper); !registered) {
    logging::warn(kLogTarget, "privileged helper registration failed: {}", registered.error());
    privileged_helper::service::macos::open_login_items_settings(host.helper);
    return {PermissionStatus::Pending, std::string(kHelperApprovalInstructions)};
  }
  // Registration can succeed while the user's approval is still outstanding, so the status is read
  // anew. Without authorization, waiting for an answer would only use up the attempts.
  if (!privileged_helper::service::status(host.helper).authorized) {
    privileged_helper::service::macos::open_login_items_settings(host.helper);
    return {PermissionStatus::Pending, std::string(kHelperApprovalInstructions)};
  }
  // A daemon that was just registered may need a moment to create its socket, hence the repeated
  // probe here.
  if (auto ready = await_helper_ready(host); !ready)
    return {PermissionStatus::Pending, fmt::format("The helper is registered but did not answer a status probe: {}.",
                                                   ready.error().full_message())};
  return {PermissionStatus::Granted, std::string(kHelperApprovalInstructions)};
}

// Writes the test file that makes macOS ask for access to the folder, and
// removes it again. Never through a link planted at its name.
PermissionStatus write_test_file(const fs::path& dir) {
  const fs::path file = dir / kFolderTestFile;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so O_TRUNC cannot empty a
  // file elsewhere. The mode 0666 is narrowed by the process's umask.
  auto fd = os::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  // Any failure to open counts as denied, a missing folder included, whereas check_folder_access
  // reports a missing folder as granted.
  if (!fd) return PermissionStatus::Denied;
  const auto written = os::write(fd->get(), "test", 4);
  const bool closed = fd->close().has_value();
  // A short write or a failed close counts as failure too, because some file systems report a
  // write error only on close.
  if (!written || *written != 4 || !closed) return PermissionStatus::Denied;
  (void)os::unlink(file.c_str());  // access is what was asked; a file left behind is harmless
  return PermissionStatus::Granted;
}

}  // namespace

// A default-made FileProbes asks the real file system, which is also what check_folder_access does
// when called without probes.
FileProbes::FileProbes() : list_directory(open_directory), metadata(read_metadata) {}

std::string_view log_form(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::Granted:
      return "Granted";
    case PermissionStatus::Denied:
      return "Denied";
    case PermissionStatus::Pending:
      return "Pending";
    case PermissionStatus::Unknown:
      return "Unknown";
  }
  // Reached only by a value outside the enumerators. Having no default, the switch lets the
  // compiler warn when an enumerator is added.
  return "Unknown";
}

// The ids are compared as literals in check_all_permissions and request_permission, so a renamed
// or added record needs a matching branch in both. The two flags are `required` and `can_request`,
// in that order. Only "app-management" is not required, which keeps its lasting pending status
// from holding back the overall result.
std::vector<Permission> standing_permissions() {
  return {
      permission("desktop", "Desktop Folder Access", "Required to manage and sync desktop files and configurations",
                 true, true, std::nullopt),
      permission("documents", "Documents Folder Access",
                 "Required to access and manage configuration files stored in Documents", true, true, std::nullopt),
      permission("admin", "Administrator Privileges",
                 "Required to install system packages and modify system configurations", true, false,
                 kAdminInstructions),
      permission("full-disk", "Full Disk Access", "Required for darwin-rebuild to apply system changes", true, false,
                 kFullDiskInstructions),
      permission("app-management", "App Management",
                 "Recommended so darwin-rebuild can update apps it manages (e.g. linking apps into /Applications)",
                 false, false, kAppManagementInstructions),
      permission("privileged-helper", "Unattended Sync Helper",
                 "Required for unattended device sync to activate builds without a password prompt", true, true,
                 kHelperInstructions),
  };
}

PermissionStatus check_folder_access(const fs::path& dir, const FileProbes& files) {
  const std::error_code ec = files.list_directory(dir);
  if (!ec) return PermissionStatus::Granted;
  if (is_permission_denied(ec)) return PermissionStatus::Denied;
  // With no folder there is nothing to be refused; any other answer would keep a required
  // permission open for a user who has no such folder.
  if (ec == std::errc::no_such_file_or_directory) return PermissionStatus::Granted;
  logging::warn(kLogTarget, "Unknown error checking access to {}: {}", quoted(dir), os_error_text(ec.value()));
  // Other errors say nothing about permission, for example a plain file where the folder should
  // be.
  return PermissionStatus::Unknown;
}

PermissionStatus check_admin_privileges() {
  const auto out = process::run(process::Command("id", {"-Gn"}));
  // Unknown is kept for a command that gave no result; a result naming neither group is a definite
  // denial.
  if (!out) {
    logging::warn(kLogTarget, "Failed to check admin privileges: {}", out.error());
    return PermissionStatus::Unknown;
  }
  // Whole group names only: "lpadmin" (print administrators) is no
  // administrator group.
  const std::string groups = utils::to_valid_utf8(out->stdout_text);
  std::size_t i = 0;
  while (i < groups.size()) {
    while (i < groups.size() && std::isspace(static_cast<unsigned char>(groups[i]))) ++i;
    const std::size_t start = i;
    while (i < groups.size() && !std::isspace(static_cast<unsigned char>(groups[i]))) ++i;
    // Trailing white space yields one last empty group, which matches neither name. For "staff
    // lpadmin\n" the groups are "staff", "lpadmin" and "", so the answer is denied.
    const std::string_view group(groups.data() + start, i - start);
    if (group == "admin" || group == "wheel") {
      logging::debug(kLogTarget, "User has admin privileges");
      return PermissionStatus::Granted;
    }
  }
  logging::debug(kLogTarget, "User does not have admin privileges");
  return PermissionStatus::Denied;
}

// Access is inferred by trying places that macOS protects, since there is no direct query for this
// grant. Without a home folder nothing is tried, not even the database path, which does not depend
// on it.
PermissionStatus check_full_disk_access(const ProbeHost& host) {
  if (!host.home) return PermissionStatus::Unknown;
  struct Probe {
    fs::path path;
    bool directory;
  };
  const Probe probes[] = {
      {*host.home / "Library/Safari/Bookmarks.plist", false},
      {*host.home / "Library/Safari", true},
      {*host.home / "Library/Containers/com.apple.stocks", true},
      {*host.home / "Library/Mail", true},
      {host.tcc_database, false},
  };
  bool denied = false;
  // A refusal is only remembered, because a later success outweighs it. A missing place counts
  // neither way: one refused and four missing give denied, five missing give pending.
  for (const auto& probe : probes) {
    const std::error_code ec = probe.directory ? host.files.list_directory(probe.path)
                                               : host.files.metadata(probe.path);
    if (!ec) {
      logging::debug(kLogTarget, "Full Disk Access granted (probe succeeded: {})", quoted(probe.path));
      return PermissionStatus::Granted;
    }
    if (is_permission_denied(ec)) {
      logging::debug(kLogTarget, "Full Disk Access denied (probe blocked: {})", quoted(probe.path));
      denied = true;
    }
  }
  if (denied) return PermissionStatus::Denied;
  logging::debug(kLogTarget, "Full Disk Access check inconclusive — no probe path existed");
  return PermissionStatus::Pending;
}

Permission app_management_permission() { return standing("app-management"); }

Permission privileged_helper_permission(PermissionStatus status, std::string instructions) {
  Permission p = standing("privileged-helper");
  p.status = status;
  p.instructions = std::move(instructions);
  return p;
}

ProbeHost ProbeHost::of(const platform::AppHandle& app) {
  ProbeHost host;
  // An empty home path is treated as none; joined with "Desktop" it would become a path relative
  // to the working directory.
  if (auto folders = app.folders(); folders && !folders->home.empty()) host.home = folders->home;
  host.helper = privileged_helper::service::ServiceHost::of(app);
  // Only a pointer is kept, so the clock must outlive the host.
  host.clock = &app.clock();
  return host;
}

PermissionsState check_all_permissions(const ProbeHost& host) {
  std::vector<Permission> permissions = standing_permissions();
  for (auto& p : permissions) {
    if (p.id == "desktop" || p.id == "documents") {
      // Without a home folder a check answers unknown, while request_permission fails for the same
      // ids.
      p.status = host.home ? check_folder_access(*host.home / (p.id == "desktop" ? "Desktop" : "Documents"), host.files)
                           : PermissionStatus::Unknown;
    } else if (p.id == "admin") {
      p.status = check_admin_privileges();
    } else if (p.id == "full-disk") {
      p.status = check_full_disk_access(host);
    } else if (p.id == "privileged-helper") {
      // The table's text is replaced as well, so the record explains the state just found.
      auto helper = helper_state(host);
      p.status = helper.status;
      p.instructions = std::move(helper.instructions);
    }
    // "app-management" stays pending: macOS cannot be asked about it.
  }

  PermissionsState state;
  // Unknown and pending count as not granted. With the five required records granted and
  // "app-management" pending, the result is true.
  state.all_required_granted = std::ranges::all_of(
      permissions, [](const Permission& p) { return !p.required || p.status == PermissionStatus::Granted; });
  const auto now = host.clock->system_now();
  state.checked_at = static_cast<std::int64_t>(utils::unix_now(*host.clock));
  std::string pairs;
  // Gives one line in table order, such as "desktop=Granted, documents=Denied, admin=Granted".
  for (const auto& p : permissions) {
    if (!pairs.empty()) pairs += ", ";
    pairs += fmt::format("{}={}", p.id, log_form(p.status));
  }
  logging::info(kLogTarget, "Permissions checked at {}: {}. All required granted: {}", utils::rfc3339_utc(now), pairs,
                state.all_required_granted);
  // Moved last, because the summary and the log line above still read the records.
  state.permissions = std::move(permissions);
  return state;
}

Result<Permission> request_permission(std::string_view id, const ProbeHost& host) {
  logging::info(kLogTarget, "Requesting permission: {}", id);
  if (id == "desktop" || id == "documents") {
    if (!host.home) return fail("No home directory");
    // The status comes from the write itself, not from a second probe.
    return with_status(standing(id), write_test_file(*host.home / (id == "desktop" ? "Desktop" : "Documents")));
  }
  if (id == "admin") return with_status(standing(id), check_admin_privileges());
  if (id == "full-disk") {
    open_settings(host, kFullDiskAccessSettings);
    // The probe runs right after `open` is started and does not wait for the user, so a grant made
    // in the pane shows up only in a later check.
    return with_status(standing(id), check_full_disk_access(host));
  }
  if (id == "app-management") {
    open_settings(host, kAppManagementSettings);
    return app_management_permission();
  }
  if (id == "privileged-helper") {
    auto helper = register_helper(host);
    return privileged_helper_permission(helper.status, std::move(helper.instructions));
  }
  // The id is the caller's text and may hold any bytes, so it is made valid UTF-8 before it goes
  // into the message.
  return fail("Unknown permission: {}", utils::to_valid_utf8(id));
}

Result<void> await_helper_ready(const ProbeHost& host) {
  // Holds the latest failure of a probe. An attempt that finds no socket leaves it alone, so a
  // real answer from an earlier attempt is not lost.
  std::optional<Error> reason;
  for (int attempt = 0; attempt < kHelperWaitAttempts; ++attempt) {
    // The pause comes before each attempt except the first, so a helper that is already running is
    // answered for at once and no time is slept after the last try.
    if (attempt > 0) host.clock->sleep_for(kHelperWaitPause);
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as no
    // socket yet.
    if (!fs::exists(host.helper.socket, ec)) continue;
    auto reply = privileged_helper::client::request_with_timeout(privileged_helper::protocol::HelperRequest::status(),
                                                                 kHelperProbeTimeoutSeconds, host.helper.socket);
    if (!reply) {
      reason = std::move(reply.error());
    } else if (reply->ok) {
      return {};
    } else {
      // A refusal is retried like a missing answer, since only an ok reply ends the wait early.
      reason = Error(reply->error.value_or("helper returned an error"));
    }
  }
  // The fallback text applies only when no attempt found a socket.
  return fail(reason.value_or(Error("helper socket never appeared")));
}

}  // namespace ravlin::system::permissions
