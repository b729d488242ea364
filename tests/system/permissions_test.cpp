/*
 * Checks and requests macOS permissions against a Mac made up in a temporary folder. A test builds
 * a Mac, adjusts its probe host, its programs on PATH or its service state, calls a check or a
 * request, and compares the returned permission, the log lines and the side effects. The helper is
 * reached over a Unix socket, so a line server at the host's socket path plays its part and
 * records the requests. Waiting goes through a manual clock, which lets a test measure the pauses
 * exactly. The host holds pointers into its Mac, so the Mac must outlive each call that uses it.
 */
#include "system/permissions.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "logging/capture.hpp"
#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unix_line_server.hpp"
#include "wire/codec.hpp"

namespace ravlin::system::permissions {
namespace {

namespace fs = std::filesystem;
using privileged_helper::service::kHelperPlistName;

constexpr std::string_view kTarget = "ravlin::system::permissions";

// A Mac in a temporary folder: home, fake programs first on PATH (`id`
// prints the given groups, `open` records its argument), the
// ServiceManagement stand-in, the helper's socket, a bundle layout for the
// executable and a manual clock.
struct Mac {
  // Declared first because the members below build their paths from it; it is therefore also
  // destroyed after them.
  testing::TempDir tmp;
  testing::ScopedEnv env;
  utils::TaskGroup tasks;  // reaps `open`; joined before the folder and PATH go
  std::shared_ptr<platform::ServiceManagement> services = std::make_shared<platform::ServiceManagement>(
      tmp / "service-management.json");
  // A fixed time, so that checked_at and the timestamp in the log line can be compared exactly.
  utils::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1714564800))};
  ProbeHost host;

  explicit Mac(const std::string& groups = "staff everyone") {
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "bin");
    // The fakes hide the system's `id` and `open`, whose folders stay behind them on the search
    // path.
    env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
    // Exits 64 unless the arguments are exactly -Gn, so a different way of asking for the groups
    // would not get the list.
    testing::write_script(tmp / "bin", "id", "[ \"$*\" = -Gn ] || exit 64\necho '" + groups + "'\n");
    // Appends instead of overwriting, so a second launch would show up as a second line in
    // opened().
    testing::write_script(tmp / "bin", "open", "echo \"$@\" >> '" + (tmp / "opened").string() + "'\n");
    host.home = tmp / "home";
    host.tcc_database = tmp / "TCC.db";
    host.helper = {services, tmp / "helper.sock", &tasks};
    // Reads `executable` at the time of the call, which is why run_from_bundle() still works after
    // construction. The lambda captures `this`, and the host also points to the clock and the task
    // group, so a Mac must not be copied or moved.
    host.install = {.executable = [this]() -> Result<fs::path> { return executable; },
                    .applications = tmp / "Applications"};
    host.clock = &clock;
  }

  // Starts outside a .app bundle, the case in which registration of the helper is skipped.
  fs::path executable = tmp / "build" / "ravlin";
  // Changes just the path that is reported; no bundle is created on disk.
  void run_from_bundle() { executable = tmp / "Applications/ravlin.app/Contents/MacOS/ravlin"; }

  // What `open` was started with, once it has run.
  std::string opened() {
    // A request can return while `open` is still running, so reading the file without this wait
    // could miss its line.
    tasks.wait_idle();
    return fs::exists(tmp / "opened") ? tmp.read("opened") : "";
  }
};

// The helper answering its status probe with this line.
std::unique_ptr<testing::UnixLineServer> helper_answering(const Mac& mac, std::string reply) {
  // The caller has to hold on to the returned server for as long as the helper should answer.
  // Replies are lines, hence the line break added to the text.
  return std::make_unique<testing::UnixLineServer>(mac.host.helper.socket,
                                                   [reply](std::string_view) { return reply + "\n"; });
}

// Answers "permission denied" (EPERM, as macOS privacy controls do) for the
// given paths and asks the file system for every other.
FileProbes refusing(std::vector<fs::path> denied) {
  FileProbes probes;
  // Keeps the original functions before they are replaced, so the new ones fall back to the file
  // system and do not call themselves.
  auto list = probes.list_directory;
  auto meta = probes.metadata;
  // Paths are compared whole: refusing a folder does not refuse the files inside it.
  probes.list_directory = [denied, list](const fs::path& p) {
    return std::ranges::find(denied, p) != denied.end() ? std::make_error_code(std::errc::operation_not_permitted)
                                                        : list(p);
  };
  // Metadata is refused with EACCES where a listing is refused with EPERM, so the two probes
  // report a refusal through different error codes.
  probes.metadata = [denied, meta](const fs::path& p) {
    return std::ranges::find(denied, p) != denied.end() ? std::make_error_code(std::errc::permission_denied) : meta(p);
  };
  return probes;
}

TEST(FolderAccess, ListingDecides) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "Desktop");
  tmp.write("file", "x");
  logging::LogCapture logs;
  EXPECT_EQ(check_folder_access(tmp / "Desktop"), PermissionStatus::Granted);
  // A folder that does not exist counts as granted, because nothing refused the access.
  EXPECT_EQ(check_folder_access(tmp / "Missing"), PermissionStatus::Granted);
  EXPECT_EQ(check_folder_access(tmp / "Desktop", refusing({tmp / "Desktop"})), PermissionStatus::Denied);
  EXPECT_EQ(check_folder_access(tmp / "file"), PermissionStatus::Unknown);
  // Compares the whole list, so it also shows that the three checks before the plain file logged
  // nothing under this target.
  EXPECT_EQ(logs.messages(kTarget),
            std::vector<std::string>{"Unknown error checking access to \"" + (tmp / "file").string() +
                                     "\": Not a directory (os error 20)"});
}

TEST(AdminPrivileges, ExactGroupNames) {
  struct Case {
    std::string groups;
    PermissionStatus status;
  };
  // The third case holds names such as lpadmin, which contain "admin" but are not that group, so a
  // search for the substring would wrongly grant it. The last case has no groups and is a denial,
  // not an unknown.
  for (const auto& c : std::vector<Case>{{"staff everyone admin", PermissionStatus::Granted},
                                         {"wheel", PermissionStatus::Granted},
                                         {"staff lpadmin _lpadmin com.apple.access_ssh", PermissionStatus::Denied},
                                         {"", PermissionStatus::Denied}}) {
    // The check takes no host: it finds the fake `id` through the PATH that this object has set.
    Mac mac(c.groups);
    logging::LogCapture logs;
    EXPECT_EQ(check_admin_privileges(), c.status) << c.groups;
    EXPECT_EQ(logs.messages(kTarget).at(0), c.status == PermissionStatus::Granted
                                                ? "User has admin privileges"
                                                : "User does not have admin privileges");
  }
}

TEST(AdminPrivileges, IdThatCannotStart) {
  testing::TempDir empty;
  testing::ScopedEnv env;
  // The folder is empty, so `id` cannot be started. That leaves the question open, and the answer
  // is Unknown instead of Denied.
  env.set("PATH", empty.path().string());
  logging::LogCapture logs;
  EXPECT_EQ(check_admin_privileges(), PermissionStatus::Unknown);
  EXPECT_EQ(logs.messages(kTarget),
            std::vector<std::string>{"Failed to check admin privileges: id: No such file or directory (os error 2)"});
}

TEST(FullDiskAccess, FirstReadableProbeDecides) {
  Mac mac;
  const fs::path home = *mac.host.home;
  logging::LogCapture logs;
  // None of the probed paths exists yet, so nothing was granted or refused and the result stays
  // Pending.
  EXPECT_EQ(check_full_disk_access(mac.host), PermissionStatus::Pending);
  EXPECT_EQ(logs.messages(kTarget).back(), "Full Disk Access check inconclusive — no probe path existed");

  fs::create_directories(home / "Library/Mail");
  // The mail folder is now the one probe that exists, and its refusal is enough for Denied.
  mac.host.files = refusing({home / "Library/Mail"});
  EXPECT_EQ(check_full_disk_access(mac.host), PermissionStatus::Denied);
  EXPECT_EQ(logs.messages(kTarget).back(),
            "Full Disk Access denied (probe blocked: \"" + (home / "Library/Mail").string() + "\")");

  // Readable later on: the TCC database grants despite the blocked mail folder.
  mac.tmp.write("TCC.db", "");
  EXPECT_EQ(check_full_disk_access(mac.host), PermissionStatus::Granted);

  // A readable bookmarks file grants before anything blocked is looked at.
  mac.tmp.write("home/Library/Safari/Bookmarks.plist", "");
  // Refuses the Safari folder but not the bookmarks file in it, as refusing() matches whole paths.
  // The file can still be read and decides the result, although the mail folder and the database
  // are blocked.
  mac.host.files = refusing({home / "Library/Safari", home / "Library/Mail", mac.host.tcc_database});
  EXPECT_EQ(check_full_disk_access(mac.host), PermissionStatus::Granted);
  EXPECT_EQ(logs.messages(kTarget).back(), "Full Disk Access granted (probe succeeded: \"" +
                                               (home / "Library/Safari/Bookmarks.plist").string() + "\")");

  // Without a home folder the answer is Unknown, not the Pending given when no probe path exists.
  mac.host.home.reset();
  EXPECT_EQ(check_full_disk_access(mac.host), PermissionStatus::Unknown);
}

// The "privileged-helper" record of a full check.
Permission helper_record(const Mac& mac) {
  const auto state = check_all_permissions(mac.host);
  // Position 5 is the last of the six records, in the order that the AllPermissions test spells
  // out. at() throws if the list becomes shorter.
  return state.permissions.at(5);
}

// Goes from a missing service through approval to the answers of a running helper. Each block
// builds its own Mac, so no service state or socket carries over from one case to the next.
TEST(HelperRule, EveryBranch) {
  {
    Mac mac;
    ASSERT_TRUE(mac.services->set_available(false));
    const auto p = helper_record(mac);
    EXPECT_EQ(p.status, PermissionStatus::Unknown);
    EXPECT_EQ(p.instructions, "SMAppService is unavailable on this macOS version");
  }
  {
    Mac mac;
    ASSERT_TRUE(mac.services->set_status(kHelperPlistName, platform::kStatusRequiresApproval));
    const auto p = helper_record(mac);
    EXPECT_EQ(p.status, PermissionStatus::Pending);
    EXPECT_EQ(p.instructions,
              "Enable this once per device to allow ravlin to activate already-built system generations unattended.");
  }
  {
    Mac mac;
    // Approved, but there is no file at the socket path, which is reported as a daemon that is not
    // running.
    ASSERT_TRUE(mac.services->set_status(kHelperPlistName, platform::kStatusEnabled));
    const auto p = helper_record(mac);
    EXPECT_EQ(p.status, PermissionStatus::Pending);
    EXPECT_TRUE(p.instructions->starts_with("The helper is approved in Login Items, but its daemon is not running"));
  }
  struct Answer {
    std::string reply;
    PermissionStatus status;
    std::string instructions;
  };
  const std::string refused_tail =
      ". Unattended sync will fall back to password prompts until a matching signed build talks to it.";
  // An ok reply grants. A refusal is Pending and quotes its error field, or says "unknown error"
  // when the field is absent. A reply that is not JSON is Pending too and shows the parse error:
  // in "not json" the n could begin null, but the o does not fit, hence column 2.
  const std::vector<Answer> answers = {
      {R"({"ok":true,"code":0,"stdout":"ravlin helper ready","stderr":""})", PermissionStatus::Granted,
       "Enable this once per device to allow ravlin to activate already-built system generations unattended."},
      {R"({"ok":false,"code":-1,"stdout":"","stderr":""})", PermissionStatus::Pending,
       "The helper is running but refused this app: unknown error" + refused_tail},
      {R"({"ok":false,"code":-1,"stdout":"","stderr":"","error":"caller is not an installed ravlin"})",
       PermissionStatus::Pending,
       "The helper is running but refused this app: caller is not an installed ravlin" + refused_tail},
      {R"(not json)", PermissionStatus::Pending,
       "The helper is registered but did not answer a status probe: expected ident at line 1 column 2."},
  };
  for (const auto& a : answers) {
    Mac mac;
    ASSERT_TRUE(mac.services->set_status(kHelperPlistName, platform::kStatusEnabled));
    auto helper = helper_answering(mac, a.reply);
    const auto p = helper_record(mac);
    EXPECT_EQ(p.status, a.status) << a.reply;
    EXPECT_EQ(p.instructions, a.instructions) << a.reply;
    // One request per check: a full check asks once and does not retry, unlike await_helper_ready.
    EXPECT_EQ(helper->lines(), std::vector<std::string>{R"({"op":"status"})"});
  }
  {
    // A leftover socket file with nobody behind it.
    Mac mac;
    ASSERT_TRUE(mac.services->set_status(kHelperPlistName, platform::kStatusEnabled));
    mac.tmp.write("helper.sock", "");
    const auto p = helper_record(mac);
    EXPECT_EQ(p.status, PermissionStatus::Pending);
    // Because a file exists at the path, the probe goes on to connect and reports that failure,
    // instead of the message about a daemon that is not running. The error code is the one Linux
    // uses for a refused connection.
    EXPECT_EQ(p.instructions, "The helper is registered but did not answer a status probe: failed to connect to " +
                                  mac.host.helper.socket.string() + ": Connection refused (os error 111).");
  }
}

TEST(AllPermissions, TheWholeStateAndItsLogLine) {
  Mac mac("staff admin");
  fs::create_directories(*mac.host.home / "Documents");  // no Desktop folder: not a denial
  mac.tmp.write("home/Library/Safari/Bookmarks.plist", "");
  logging::LogCapture logs;
  auto state = check_all_permissions(mac.host);
  EXPECT_EQ(state.checked_at, 1714564800);
  EXPECT_FALSE(state.all_required_granted);  // the helper has not answered
  std::vector<std::string> ids;
  for (const auto& p : state.permissions) ids.push_back(p.id + "=" + std::string(log_form(p.status)));
  // The order matters to the tests too: helper_record() and the lookups by position below depend
  // on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"desktop=Granted", "documents=Granted", "admin=Granted", "full-disk=Granted",
                                           "app-management=Pending", "privileged-helper=Pending"}));
  EXPECT_TRUE(
      logs.contains("Permissions checked at 2024-05-01T12:00:00+00:00: desktop=Granted, documents=Granted, "
                    "admin=Granted, full-disk=Granted, app-management=Pending, privileged-helper=Pending. "
                    "All required granted: false"));
  // A permission without instructions leaves that key out of the JSON, and the status is written
  // in lower case there, while the log form begins with a capital.
  EXPECT_EQ(wire::to_text(state.permissions.at(0)),
            R"({"id":"desktop","name":"Desktop Folder Access","description":"Required to manage and sync desktop )"
            R"(files and configurations","required":true,"canRequestProgrammatically":true,"status":"granted"})");

  // With the helper answering, everything required is granted; App
  // Management, pending for good, is not required.
  ASSERT_TRUE(mac.services->set_status(kHelperPlistName, platform::kStatusEnabled));
  // Must stay alive through the next check, which connects to it.
  auto helper = helper_answering(mac, R"({"ok":true,"code":0,"stdout":"ravlin helper ready","stderr":""})");
  state = check_all_permissions(mac.host);
  EXPECT_TRUE(state.all_required_granted);
  EXPECT_EQ(state.permissions.at(4).status, PermissionStatus::Pending);

  // Without a home folder the Desktop check is Unknown. Desktop is a required permission, so this
  // alone keeps the total from being granted, even with the helper still answering.
  mac.host.home.reset();
  state = check_all_permissions(mac.host);
  EXPECT_EQ(state.permissions.at(0).status, PermissionStatus::Unknown);
  EXPECT_FALSE(state.all_required_granted);
}

TEST(RequestPermission, FolderTestFile) {
  Mac mac;
  const fs::path home = *mac.host.home;
  // A request proves access by creating a file in the folder. A missing Desktop is therefore
  // Denied here, whereas a plain check calls a missing folder Granted.
  auto desktop = request_permission("desktop", mac.host);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->status, PermissionStatus::Denied);  // no Desktop folder to write into
  EXPECT_EQ(desktop->instructions, std::nullopt);

  fs::create_directories(home / "Documents");
  auto documents = request_permission("documents", mac.host);
  ASSERT_TRUE(documents);
  EXPECT_EQ(documents->status, PermissionStatus::Granted);
  // The test file is removed again once it has shown that writing works.
  EXPECT_FALSE(fs::exists(home / "Documents/.ravlin-permission-test"));

  // A link planted at the test file's name is not written through.
  fs::create_directories(home / "Desktop");
  // The target of the link does not exist, so creating the file through the link would make it
  // appear. Its absence further down shows that the link was not followed.
  fs::create_symlink(mac.tmp / "elsewhere", home / "Desktop/.ravlin-permission-test");
  desktop = request_permission("desktop", mac.host);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->status, PermissionStatus::Denied);
  EXPECT_FALSE(fs::exists(mac.tmp / "elsewhere"));

  mac.host.home.reset();
  auto no_home = request_permission("desktop", mac.host);
  ASSERT_FALSE(no_home);
  // A request without a home folder gives an error, where the check gives a permission with the
  // status Unknown.
  EXPECT_EQ(no_home.error().message(), "No home directory");
}

TEST(RequestPermission, IdsAreExact) {
  Mac mac;
  logging::LogCapture logs;
  // Differs from the real id just by its capital letter. The request is logged even though the id
  // turns out to be unknown.
  auto r = request_permission("Desktop", mac.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unknown permission: Desktop");
  EXPECT_EQ(logs.messages(kTarget).at(0), "Requesting permission: Desktop");
}

TEST(RequestPermission, AdminAndAppManagement) {
  Mac mac("admin");
  auto admin = request_permission("admin", mac.host);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, PermissionStatus::Granted);
  EXPECT_EQ(admin->instructions, "You will be prompted for your password when needed");

  auto app = request_permission("app-management", mac.host);
  ASSERT_TRUE(app);
  // Equal to the fixed record: opening the settings pane does not change the status, which stays
  // Pending.
  EXPECT_EQ(*app, app_management_permission());
  EXPECT_EQ(app->status, PermissionStatus::Pending);
  EXPECT_EQ(mac.opened(), "x-apple.systempreferences:com.apple.preference.security?Privacy_AppBundles\n");
}

TEST(RequestPermission, FullDiskOpensItsPane) {
  Mac mac;
  auto fda = request_permission("full-disk", mac.host);
  ASSERT_TRUE(fda);
  EXPECT_EQ(fda->status, PermissionStatus::Pending);
  // Checks the length in bytes in place of the text, so a change of wording that alters the length
  // fails here.
  EXPECT_EQ(fda->instructions->size(), 195u);
  EXPECT_EQ(mac.opened(), "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles\n");
}

TEST(HelperRegistration, NotFromABundle) {
  Mac mac;
  logging::LogCapture logs;
  // The executable still has its path under build, so no registration is attempted. The caller
  // gets a Pending permission that mentions the Applications folder, not an error.
  auto p = request_permission("privileged-helper", mac.host);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, PermissionStatus::Pending);
  EXPECT_NE(p->instructions->find("/Applications"), std::string::npos);
  EXPECT_TRUE(logs.contains("privileged helper registration skipped: ravlin is not running from a .app bundle"));
  EXPECT_EQ(mac.services->daemon_status(kHelperPlistName), platform::kStatusNotRegistered);
}

const std::string kApproval =
    "Approve ravlin in System Settings → General → Login Items & Extensions if macOS asks for background item "
    "approval.";

TEST(HelperRegistration, RefusedByTheSystem) {
  Mac mac;
  mac.run_from_bundle();
  // A refusal by the system is not an error of the request: the caller still gets a permission,
  // Pending and with the approval text, while the reason goes to the log.
  ASSERT_TRUE(mac.services->set_register_refusal("Operation not permitted"));
  logging::LogCapture logs;
  auto p = request_permission("privileged-helper", mac.host);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, PermissionStatus::Pending);
  EXPECT_EQ(p->instructions, kApproval);
  EXPECT_TRUE(logs.contains("privileged helper registration failed: Operation not permitted"));
  // Login Items is opened once even after a refusal, so the user lands where the approval is
  // given.
  EXPECT_EQ(mac.services->login_items_openings(), 1);
}

TEST(HelperRegistration, WaitsForTheUsersApproval) {
  Mac mac;
  mac.run_from_bundle();
  auto p = request_permission("privileged-helper", mac.host);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, privileged_helper_permission(PermissionStatus::Pending, kApproval));
  // The request itself moved the daemon to this state, as the test set no status beforehand.
  EXPECT_EQ(mac.services->daemon_status(kHelperPlistName), platform::kStatusRequiresApproval);
  EXPECT_EQ(mac.services->login_items_openings(), 1);
}

TEST(HelperRegistration, ApprovedAndAnswering) {
  Mac mac;
  mac.run_from_bundle();
  // Sets the approval beforehand, so the request finds a daemon that is already enabled and has
  // just to wait for its answer.
  ASSERT_TRUE(mac.services->set_status(kHelperPlistName, platform::kStatusEnabled));
  auto helper = helper_answering(mac, R"({"ok":true,"code":0,"stdout":"ravlin helper ready","stderr":""})");
  auto p = request_permission("privileged-helper", mac.host);
  ASSERT_TRUE(p);
  // The approval text is kept in the record even when the permission is granted.
  EXPECT_EQ(*p, privileged_helper_permission(PermissionStatus::Granted, kApproval));
  // There is nothing left to approve, so the settings are not opened.
  EXPECT_EQ(mac.services->login_items_openings(), 0);
}

TEST(HelperRegistration, ApprovedButNeverAnswering) {
  Mac mac;
  mac.run_from_bundle();
  ASSERT_TRUE(mac.services->set_status(kHelperPlistName, platform::kStatusEnabled));
  // Read before the request so that the difference below measures the waiting alone.
  const auto start = mac.clock.steady_now();
  auto p = request_permission("privileged-helper", mac.host);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, PermissionStatus::Pending);
  EXPECT_EQ(p->instructions,
            "The helper is registered but did not answer a status probe: helper socket never appeared.");
  // Ten attempts have nine pauses between them, and 9 × 300 ms gives 2700 ms. A pause after the
  // last attempt would make it 3000.
  EXPECT_EQ(mac.clock.steady_now() - start, std::chrono::milliseconds(2700));  // nine pauses
}

TEST(HelperWait, ReasonsOfTheLastAttempt) {
  Mac mac;
  {
    auto helper = helper_answering(mac, R"({"ok":false,"code":-1,"stdout":"","stderr":""})");
    auto r = await_helper_ready(mac.host);
    ASSERT_FALSE(r);
    // With no error field in the reply, this wait uses its own general text, which differs from
    // the "unknown error" shown by a full check.
    EXPECT_EQ(r.error().message(), "helper returned an error");
    // Each attempt sends one request, and a refusal is retried like a failed connection, up to ten
    // attempts.
    EXPECT_EQ(helper->lines().size(), 10u);
  }
  // The server is gone by now, but its socket file may still be there; remove() does not fail if
  // it is not. The plain file written next makes each connection fail.
  fs::remove(mac.host.helper.socket);
  mac.tmp.write("helper.sock", "");
  auto r = await_helper_ready(mac.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(),
            "failed to connect to " + mac.host.helper.socket.string() + ": Connection refused (os error 111)");
}

TEST(HelperWait, AnswerOnALaterAttempt) {
  Mac mac;
  int calls = 0;
  // The handler keeps a reference to `calls`, which is declared before the server and so outlives
  // it.
  testing::UnixLineServer helper(mac.host.helper.socket, [&](std::string_view) -> std::optional<std::string> {
    // Counts before comparing: calls 1 and 2 are refused, and call 3 gets the ok reply.
    return ++calls < 3 ? R"({"ok":false,"code":-1,"stdout":"","stderr":"","error":"starting"})"
                         "\n"
                       : R"({"ok":true,"code":0,"stdout":"","stderr":""})"
                         "\n";
  });
  EXPECT_TRUE(await_helper_ready(mac.host));
  // Three requests and not ten: the wait ends with the first good answer.
  EXPECT_EQ(helper.lines().size(), 3u);
}

}  // namespace
}  // namespace ravlin::system::permissions
