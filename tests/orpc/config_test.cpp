// The configuration, import, flake, path and onboarding procedure groups as
// the front end calls them: request envelopes through the procedure frame,
// on a temporary HOME, with repositories served over loopback HTTP by the
// real git backend and ZIP archives made with libzip.

#include "orpc/config.hpp"

#include <zip.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/config.hpp"
#include "commands/harness.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "orpc/app_router.hpp"
#include "orpc/flake.hpp"
#include "orpc/frame.hpp"
#include "orpc/onboarding.hpp"
#include "platform/bridge.hpp"
#include "platform/dialogs.hpp"
#include "state/config_dir.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "state/rebuild_status.hpp"
#include "state/ui_prefs.hpp"
#include "testing/bridge_client.hpp"
#include "testing/git_http_server.hpp"
#include "testing/run.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

namespace fs = std::filesystem;
using commands::test::CommandHarness;

// Missing parent folders are created first, so a test can name a deep path in one step. An
// existing file is replaced, not appended to. The default text is a minimal flake, which is enough
// wherever just the presence of flake.nix matters.
void touch(const fs::path& path, std::string_view text = "{ }\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives the path as a JSON string with its quotes and escapes. Templates that take it therefore
// write the placeholder bare, as in "dir":{}, while templates with "{}" insert raw text and must
// be given text that needs no escaping.
std::string json_text(const fs::path& path) { return wire::Value(path.string()).dump(); }

// The answers of procedure calls, however they are carried.
struct Calls {
  virtual ~Calls() = default;
  // The one step that differs between the two carriers: ConfigProcedures calls the frame in
  // process, BridgeWorld goes over the loopback bridge. ok() and failure() are written against it,
  // so both kinds of test judge answers alike. The overrides repeat the default input because C++
  // picks a default argument by the static type of the object.
  virtual RpcReply call(std::string_view path, std::string_view input = "null") = 0;

  // A wrong status is recorded without ending the test, and the body is returned all the same. The
  // caller's comparison then fails too and shows the error that came back.
  wire::Value ok(std::string_view path, std::string_view input = "null") {
    RpcReply reply = call(path, input);
    EXPECT_EQ(reply.status, 200) << path << " " << input << ": " << reply.json().dump();
    return reply.json();
  }
  std::string failure(std::string_view path, std::string_view input = "null") {
    RpcReply reply = call(path, input);
    EXPECT_EQ(reply.status, 500) << path << ": " << reply.json().dump();
    return reply.json().is_object() ? reply.json().value("message", std::string("<none>")) : std::string("<none>");
  }
};

// The input is pasted in as JSON text, so it must already be valid JSON. With path config.get and
// input null the result is {"path":"config.get","input":{"json":null}}; the doubled braces are how
// fmt writes a single one.
std::string request(std::string_view path, std::string_view input) {
  return fmt::format(R"({{"path":"{}","input":{{"json":{}}}}})", path, input);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own harness and
// router, and settings made by one are not seen by the next.
struct ConfigProcedures : ::testing::Test, Calls {
  CommandHarness h;
  Router router = app_router();

  RpcReply call(std::string_view path, std::string_view input = "null") override {
    return handle_rpc(router, h.app, request(path, input));
  }
  // Empty while no directory was chosen. This differs from config.get, which answers with the
  // canonical directory in that case, so tests use this to see whether a call really stored
  // something.
  std::optional<std::string> configured() { return state::config_dir::get_config_dir_if_set(h.app).value(); }
  std::optional<std::string> pending() { return state::preferences::try_read(h.app)->pending_import_dir; }
};

// --------------------------------------------------------------- directories

TEST_F(ConfigProcedures, GetAndHostAttr) {
  // Nothing is configured yet: the canonical directory is reported as the fallback and the host is
  // null.
  EXPECT_EQ(ok("config.get"), (wire::Value{{"configDir", h.canonical_dir.string()}, {"hostAttr", nullptr}}));
  EXPECT_EQ(ok("config.setHostAttr", R"({"host":" my-mac "})"), (wire::Value{{"ok", true}}));
  EXPECT_EQ(ok("config.get")["hostAttr"], "my-mac");
  // The host is trimmed before it is stored, and one of nothing but spaces clears the setting
  // instead of storing a blank name, as the next check shows.
  EXPECT_EQ(ok("config.setHostAttr", R"({"host":"   "})"), (wire::Value{{"ok", true}}));
  EXPECT_EQ(state::ui_prefs::host_attr(h.app), std::nullopt);
}

// A host given twice is refused, also when a meta entry changed the input
// (which is then read from a value that could no longer show the repetition).
TEST_F(ConfigProcedures, AHostGivenTwiceIsRefusedWithOrWithoutMetaEntries) {
  // Each text is the whole "input" member, because "meta" has to stand beside "json" and request()
  // writes only the latter. In the second text the meta entry names "other", which lies between
  // the two hosts.
  for (const std::string input :
       {R"({"json":{"host":"a","host":"b"}})", R"({"json":{"host":"a","other":1,"host":"b"},"meta":[[3,"other"]]})"}) {
    const RpcReply reply = handle_rpc(router, h.app, R"({"path":"config.setHostAttr","input":)" + input + "}");
    // The refusal is a 400, raised for the shape of the input, so the test calls the frame
    // directly; failure() would insist on a 500 internal error.
    EXPECT_EQ(reply.status, 400) << input;
    const std::string message = reply.json().value("message", "");
    EXPECT_TRUE(message.starts_with("Bad request: duplicate field `host`")) << input << ": " << message;
  }
  // Neither "a" nor "b" may have been stored on the way to the refusal.
  EXPECT_EQ(state::ui_prefs::host_attr(h.app), std::nullopt);
  EXPECT_EQ(ok("config.get")["hostAttr"], nullptr);
}

// The machine's name from `scutil`; a failing `hostname` after it is a named failure.
TEST_F(ConfigProcedures, ThisHostname) {
  const fs::path bin = h.tmp / "bin";
  fs::create_directories(bin);
  testing::write_script(bin, "scutil",
                        "#!/bin/sh\n[ \"$1 $2\" = \"--get LocalHostName\" ] && echo ' my-mac ' && exit 0\nexit 1\n");
  // PATH holds just this folder, which keeps the real scutil and hostname of the machine out of
  // the lookup. The scripts get by with shell builtins for the same reason.
  h.env.set("PATH", bin.string());
  EXPECT_EQ(ok("config.getThisHostname"), "my-mac");
  // With scutil gone the lookup has to fall back to hostname, which exits with 2 after writing to
  // its error output.
  fs::remove(bin / "scutil");
  testing::write_script(bin, "hostname", "#!/bin/sh\necho nope >&2\nexit 2\n");
  // The capture starts after the successful call, so the count below belongs to the failing one.
  // The expected message keeps the line break that the script's echo wrote.
  logging::LogCapture logs;
  EXPECT_EQ(failure("config.getThisHostname"), "Failed to get hostname: nope\n");
  EXPECT_EQ(commands::test::command_errors(logs), 1u);
}

TEST_F(ConfigProcedures, SetDir) {
  // An existing path that is a plain file gets the same answer as a missing directory.
  touch(h.home / "a-file");
  EXPECT_EQ(failure("config.setDir", R"({"dir":"~/a-file"})"),
            "Directory does not exist: " + (h.home / "a-file").string());
  // The canonical directory while nothing is configured: no change.
  fs::create_directories(h.canonical_dir);
  // "changed" is measured against the directory in effect, not against the stored setting. The
  // canonical directory is already in effect as the fallback, so choosing it answers false.
  EXPECT_EQ(ok("config.setDir", fmt::format(R"({{"dir":{}}})", json_text(h.canonical_dir))),
            (wire::Value{{"dir", h.canonical_dir.string()}, {"changed", false}}));
  fs::create_directories(h.home / "nix");
  // Events are cleared before the call so that the count afterwards covers this change alone.
  h.events->clear();
  EXPECT_EQ(ok("config.setDir", R"({"dir":"~/nix"})"),
            (wire::Value{{"dir", (h.home / "nix").string()}, {"changed", true}}));
  EXPECT_EQ(configured(), (h.home / "nix").string());
  EXPECT_EQ(h.events->events_named("evolve_state_changed").size(), 1u);
  h.events->clear();
  // After trimming and expanding "~" this is the directory already set. It counts as no change,
  // and no event may be sent for it.
  EXPECT_EQ(ok("config.setDir", R"({"dir":" ~/nix "})")["changed"], false);
  EXPECT_TRUE(h.events->events_named("evolve_state_changed").empty());
  EXPECT_EQ(failure("config.setDir", R"({"dir":"  "})"), "Directory path is required");
}

TEST_F(ConfigProcedures, PrepareNewDir) {
  const struct {
    std::string dir;
    std::string error;
  } refused[] = {
      {"~", "Choose a directory inside your home directory, not the home directory itself"},
      {"~/a/../b", "Directory paths must not contain '.' or '..' segments"},
      {"~/../x", "Directory paths must not contain '.' or '..' segments"},
      {(h.tmp / "elsewhere").string(),
       "New configuration directories must live inside your home directory (or at /etc/nix-darwin)"},
  };
  // The second row, ~/a/../b, would resolve to ~/b inside the home directory and is refused all
  // the same: the segments themselves are the reason, not where they lead.
  for (const auto& c : refused)
    EXPECT_EQ(failure("config.prepareNewDir", fmt::format(R"({{"dir":{}}})", json_text(c.dir))), c.error);
  // One file is enough to make the folder count as not empty; compare the folder further down that
  // holds nothing but .git.
  touch(h.home / "full/x.nix");
  EXPECT_EQ(failure("config.prepareNewDir", R"({"dir":"~/full"})"),
            fmt::format("Directory {} already exists and is not empty. Choose Existing to use a current configuration.",
                        (h.home / "full").string()));
  touch(h.home / "afile");
  EXPECT_EQ(failure("config.prepareNewDir", R"({"dir":"~/afile"})"),
            "Path exists but is not a directory: " + (h.home / "afile").string());
  // None of the refusals above may have configured a directory, which also gives the successful
  // calls below a clean starting point.
  EXPECT_EQ(configured(), std::nullopt);

  // A folder holding only ".git" is taken, and so is a missing one, created.
  touch(h.home / "repo/.git/HEAD");
  EXPECT_EQ(ok("config.prepareNewDir", R"({"dir":"~/repo"})"),
            (wire::Value{{"dir", (h.home / "repo").string()}, {"changed", true}}));
  // The prepared folder is also noted as provisional. That record is what leaving the folder
  // before the first build goes by when it decides about wiping a tree.
  EXPECT_EQ(state::onboarding::try_read(h.app)->provisional_config_dir, (h.home / "repo").string());
  EXPECT_EQ(ok("config.prepareNewDir", R"({"dir":"~/new-place"})")["dir"], (h.home / "new-place").string());
  EXPECT_TRUE(fs::is_directory(h.home / "new-place"));
  EXPECT_EQ(configured(), (h.home / "new-place").string());
}

TEST_F(ConfigProcedures, Pickers) {
  const auto dialogs = platform::FileDialogs::of(h.app);
  // The whole preferences are kept for comparison, so a cancelled dialog that touched any setting
  // would be noticed, not just a changed directory.
  const auto before = state::preferences::try_read(h.app);
  EXPECT_EQ(ok("config.pickDir"), nullptr);  // cancelled
  EXPECT_EQ(state::preferences::try_read(h.app), before);
  // The size is asserted because the next lines index the list; going on with an empty list would
  // be undefined behaviour.
  ASSERT_EQ(dialogs->requests().size(), 1u);
  EXPECT_EQ(dialogs->requests()[0].kind, platform::DialogKind::Folder);
  EXPECT_EQ(dialogs->requests()[0].title, config::kPickDirTitle);
  EXPECT_EQ(dialogs->requests()[0].start_dir, h.canonical_dir.parent_path());

  fs::create_directories(h.home / "picked");
  // Answers are queued before the call that uses them. A dialog opened with nothing queued counts
  // as cancelled, as in the first pickDir above and in pickZip below.
  dialogs->push_answer(platform::DialogChosen{h.home / "picked"});
  EXPECT_EQ(ok("config.pickDir"), (wire::Value{{"dir", (h.home / "picked").string()}, {"changed", true}}));
  EXPECT_EQ(configured(), (h.home / "picked").string());

  dialogs->push_answer(platform::DialogChosen{h.home / "x"});
  // pickFolder answers with the bare path, while pickDir also configures the directory and reports
  // whether that changed anything. The folder x is not created by this test, and the path comes
  // back regardless.
  EXPECT_EQ(ok("config.pickFolder"), (h.home / "x").string());
  EXPECT_EQ(dialogs->requests().back().start_dir, h.home);
  EXPECT_EQ(ok("config.pickZip"), nullptr);
  EXPECT_EQ(dialogs->requests().back(), (platform::DialogRequest{platform::DialogKind::Open,
                                                                 std::string(config::kPickZipTitle),
                                                                 "",
                                                                 {platform::DialogFilter{"Zip archive", {"zip"}}},
                                                                 std::nullopt}));
}

TEST_F(ConfigProcedures, DiscardImport) {
  const fs::path active = h.home / "tree/config";
  touch(active / "flake.nix");
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, active.string()));
  // Both the active directory and a parent of it are refused, since deleting either would take the
  // configuration along. substr(2) drops the leading "~/", so "~/tree/config" becomes tree/config
  // below the home directory.
  for (const char* dir : {"~/tree", "~/tree/config"})
    EXPECT_EQ(failure("config.discardImport", fmt::format(R"({{"dir":"{}"}})", dir)),
              fmt::format("Refusing to discard {}: it contains the active config directory",
                          (h.home / std::string(dir).substr(2)).string()));
  // Only the pending import is ever deleted.
  touch(h.home / "Documents/letter.txt");
  EXPECT_EQ(failure("config.discardImport", R"({"dir":"~/Documents"})"),
            "Refusing to discard " + (h.home / "Documents").string() + ": it is not a pending import");
  EXPECT_TRUE(fs::exists(h.home / "Documents/letter.txt"));

  // The folder is made through the command, not with touch(), so that it counts as created by the
  // application. Without that a discard would forget the import but leave the folder standing, as
  // the ConfigDeletion tests show.
  ASSERT_TRUE(commands::config::prepare_import_target(h.app, "import").has_value());  // made by an import
  touch(h.home / "import/a/flake.nix");
  ASSERT_TRUE(
      state::preferences::write(h.app, state::preferences::changes::pending_import_dir((h.home / "import").string())));
  // The trailing slash in the request must not keep it from matching the pending import, which was
  // stored without one.
  EXPECT_EQ(ok("config.discardImport", R"({"dir":"~/import/"})"), (wire::Value{{"ok", true}}));
  EXPECT_FALSE(fs::exists(h.home / "import"));
  EXPECT_EQ(pending(), std::nullopt);
  // A folder that does not exist is answered with ok even though no import is pending, so
  // discarding something already gone is not an error.
  EXPECT_EQ(ok("config.discardImport", R"({"dir":"~/never-there"})"), (wire::Value{{"ok", true}}));
}

// ------------------------------------------------------------------ imports

struct Served {
  // The folder is declared before the server because the server is constructed from its path.
  // Members are destroyed in reverse order, so the folder also outlives the server.
  testing::TempDir root{"ravlin-served"};
  testing::GitHttpServer server{root.path(), "", ""};
  Served() { server.start(); }
  // Publishes a repository with these files under "o/<name>.git".
  std::string publish(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // The files are committed in a working repository local to this call, and a bare clone of it
    // is what gets served. The clone's place below the root and the URL share the path
    // o/<name>.git and must be changed together.
    git::testing::GitRepo source;
    for (const auto& [file, text] : files) source.write(file, text);
    source.commit_all("first");
    fs::create_directories(root / "o");
    source.git({"clone", "-q", "--bare", source.path().string(), (root / "o" / (name + ".git")).string()});
    return server.url("o/" + name + ".git");
  }
};

TEST_F(ConfigProcedures, ImportFromARepository) {
  Served served;
  // This repository has a flake at its top and another in hosts/a. The one at the top wins without
  // a question, so the import finishes at once with a null flakeDir.
  const std::string rooted = served.publish("rooted", {{"flake.nix", "{ }\n"}, {"hosts/a/flake.nix", "{ }\n"}});
  auto imported = ok("config.importGithub", fmt::format(R"({{"repoRef":"{}","dirName":"rooted"}})", rooted));
  EXPECT_EQ(
      imported,
      (wire::Value{
          {"status", "imported"}, {"dir", (h.home / "rooted").string()}, {"changed", true}, {"flakeDir", nullptr}}));
  EXPECT_EQ(configured(), (h.home / "rooted").string());
  EXPECT_EQ(state::onboarding::try_read(h.app)->provisional_config_dir, (h.home / "rooted").string());

  // Two nested flakes: the user chooses, then the import is completed.
  const std::string nested = served.publish("nested", {{"hosts/a/flake.nix", "{ }\n"}, {"hosts/b/flake.nix", "{ }\n"}});
  auto choice = ok("config.importGithub", fmt::format(R"({{"repoRef":"{}","dirName":"~/nested"}})", nested));
  EXPECT_EQ(choice, (wire::Value{{"status", "needsFlakeDirChoice"},
                                 {"cloneDir", (h.home / "nested").string()},
                                 {"flakeDirs", {"hosts/a", "hosts/b"}}}));
  // Until the choice is made the clone is held as the pending import; finalizeImport accepts no
  // other folder.
  EXPECT_EQ(pending(), (h.home / "nested").string());
  EXPECT_EQ(failure("config.finalizeImport", R"({"cloneDir":"~/nested","flakeDir":"../x"})"),
            "Invalid subdirectory '../x'");
  // The top of the clone has no flake of its own. Neither this refusal nor the one before ends the
  // pending import, as the next call still completes it.
  EXPECT_EQ(failure("config.finalizeImport", R"({"cloneDir":"~/nested","flakeDir":""})"),
            "No flake.nix found in " + (h.home / "nested").string());
  // The configured directory is the clone joined with the chosen folder: ~/nested and hosts/b give
  // ~/nested/hosts/b.
  EXPECT_EQ(ok("config.finalizeImport", R"({"cloneDir":"~/nested","flakeDir":"hosts/b"})"),
            (wire::Value{{"status", "imported"},
                         {"dir", (h.home / "nested/hosts/b").string()},
                         {"changed", true},
                         {"flakeDir", "hosts/b"}}));
  EXPECT_EQ(pending(), std::nullopt);
  // Before the first build, leaving it for another import wipes the provisional tree.
  EXPECT_EQ(ok("config.importGithub", fmt::format(R"({{"repoRef":"{}?dir=hosts/a","dirName":"third"}})", nested)),
            (wire::Value{{"status", "imported"},
                         {"dir", (h.home / "third/hosts/a").string()},
                         {"changed", true},
                         {"flakeDir", "hosts/a"}}));
  // The whole clone is gone, not just the configured hosts/b inside it, because the provisional
  // record names the root of the imported tree. Naming ?dir=hosts/a in the reference is also what
  // spared the new import the question about two flakes.
  EXPECT_FALSE(fs::exists(h.home / "nested"));

  // A target that is not empty is refused before anything is cloned; a failed clone leaves nothing.
  touch(h.home / "busy/.git/HEAD");
  // A folder holding only .git is refused here, although prepareNewDir accepts one: a clone brings
  // its own .git and needs the place free.
  EXPECT_EQ(failure("config.importGithub", fmt::format(R"({{"repoRef":"{}","dirName":"busy"}})", rooted)),
            fmt::format("Directory {} already exists and is not empty. Choose Existing to use a current configuration.",
                        (h.home / "busy").string()));
  logging::LogCapture logs;
  // The test asks for some message but does not fix its wording. What matters is that the target
  // folder is not left behind and that the failure is logged once.
  EXPECT_NE(failure("config.importGithub",
                    fmt::format(R"({{"repoRef":"{}","dirName":"gone"}})", served.server.url("o/missing.git"))),
            "<none>");
  EXPECT_FALSE(fs::exists(h.home / "gone"));
  EXPECT_EQ(commands::test::command_errors(logs), 1u);
  EXPECT_EQ(failure("config.importGithub", R"({"repoRef":"not a reference"})").empty(), false);
}

fs::path make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  // ZIP_TRUNCATE discards an archive already at this path, which lets a loop write bad.zip again
  // with other entries.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, text] : entries) {
    // The last argument hands the buffer to libzip, which releases it with free(), hence strdup. A
    // copy is needed because libzip reads the data only when the archive is closed. Names are
    // stored as given, so an entry such as ../evil.nix can be made on purpose.
    zip_source_t* src = zip_source_buffer(za, strdup(text.c_str()), text.size(), 1);
    EXPECT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // The archive is written to disk here; a failure to read a source or to write the file shows up
  // in this result and not in the loop.
  EXPECT_EQ(zip_close(za), 0);
  return path;
}

TEST_F(ConfigProcedures, ImportFromAZip) {
  // Everything real lies under one folder, my-config, which the import strips:
  // my-config/hosts/mac.nix arrives as zipped/hosts/mac.nix. The __MACOSX entry must neither be
  // extracted nor count as a second top folder, which would stop the stripping.
  make_zip(h.tmp / "config.zip", {{"my-config/flake.nix", "{ }\n"},
                                  {"my-config/hosts/mac.nix", "{ }\n"},
                                  {"__MACOSX/my-config/._flake.nix", "junk"}});
  EXPECT_EQ(
      ok("config.importZip", fmt::format(R"({{"zipPath":{},"dirName":"zipped"}})", json_text(h.tmp / "config.zip"))),
      (wire::Value{
          {"status", "imported"}, {"dir", (h.home / "zipped").string()}, {"changed", true}, {"flakeDir", nullptr}}));
  EXPECT_TRUE(fs::exists(h.home / "zipped/hosts/mac.nix"));
  EXPECT_FALSE(fs::exists(h.home / "zipped/__MACOSX"));

  for (const char* bad : {"../evil.nix", ".git/config"}) {
    // Each archive also has a good flake.nix at its top, so the refusal can only come from the
    // other entry. Unpacked into ~/bad, ../evil.nix would land at ~/evil.nix, which is why that
    // path is checked too.
    make_zip(h.tmp / "bad.zip", {{"flake.nix", "{ }\n"}, {bad, "x"}});
    EXPECT_NE(
        failure("config.importZip", fmt::format(R"({{"zipPath":{},"dirName":"bad"}})", json_text(h.tmp / "bad.zip"))),
        "<none>")
        << bad;
    EXPECT_FALSE(fs::exists(h.home / "bad")) << bad;
    EXPECT_FALSE(fs::exists(h.home / "evil.nix"));
  }
  EXPECT_EQ(failure("config.importZip", R"({"zipPath":"~/missing.zip"})"),
            "Zip file not found: " + (h.home / "missing.zip").string());
}

TEST_F(ConfigProcedures, CreateFromTemplate) {
  Served served;
  const std::string url = served.publish(
      "templates",
      {{"templates/mac/flake.nix", "{ description = \"HOSTNAME_PLACEHOLDER on PLATFORM_PLACEHOLDER\"; }\n"}});
  EXPECT_EQ(
      failure("config.createFromTemplate",
              fmt::format(R"({{"templateRef":"{}?dir=templates/mac","hostname":"my mac","dirName":"tpl"}})", url)),
      "Invalid hostname 'my mac': use letters, digits, '.', '_' and '-'");
  // The host name is refused before the target folder exists, so the next call can use the same
  // dirName.
  EXPECT_FALSE(fs::exists(h.home / "tpl"));
  EXPECT_EQ(ok("config.createFromTemplate",
               fmt::format(R"({{"templateRef":"{}?dir=templates/mac","hostname":"my-mac","dirName":"tpl"}})", url)),
            (wire::Value{{"dir", (h.home / "tpl").string()}, {"changed", true}}));
  // Both placeholders are replaced within the one line: the host name comes from the request and
  // the platform from the application.
  EXPECT_EQ(testing::read_file(h.home / "tpl/flake.nix"), "{ description = \"my-mac on aarch64-darwin\"; }\n");
  // Creating from a template sets the host as well, with no separate config.setHostAttr call.
  EXPECT_EQ(state::ui_prefs::host_attr(h.app), "my-mac");
  EXPECT_EQ(configured(), (h.home / "tpl").string());
  // Git itself is asked, which shows that the new folder is a repository and carries a tag. rfind
  // with position 0 tests the start of the output only, leaving the rest of the tag name open.
  const auto tags = testing::run_program("/usr/bin/git", {"-C", (h.home / "tpl").string(), "tag"},
                                         testing::base_environment(h.home));
  EXPECT_EQ(tags.stdout_text.rfind("ravlin-base-", 0), 0u) << tags.stdout_text;
  // Without a usable template folder the target is removed again.
  EXPECT_EQ(failure("config.createFromTemplate",
                    fmt::format(R"({{"templateRef":"{}","hostname":"h","dirName":"tpl2"}})", url)),
            "No flake.nix found in the template repository. Found flakes at: templates/mac. Set ?dir=<subdirectory> "
            "accordingly (omit ?dir= for the repository root).");
  EXPECT_FALSE(fs::exists(h.home / "tpl2"));
}

// -------------------------------------------------------------- flake, path

TEST_F(ConfigProcedures, FlakeAndPath) {
  // At this point the canonical directory does not even exist; that reads as "no flake" and not as
  // a failure.
  EXPECT_EQ(ok("flake.exists"), false);
  fs::create_directories(h.canonical_dir);
  EXPECT_EQ(failure("flake.bootstrapDefault", R"({"hostname":"h","templateId":"nope"})"),
            "Unknown starter template 'nope'");
  // An unknown template must be refused before anything is written to the directory.
  EXPECT_FALSE(fs::exists(h.canonical_dir / "flake.nix"));
  touch(h.canonical_dir / "flake.nix");
  EXPECT_EQ(ok("flake.exists"), true);  // nothing configured: the canonical directory
  touch(h.home / "t/flake.nix");
  touch(h.home / "t/hosts/a/flake.nix");
  touch(h.home / "t/node_modules/x/flake.nix");
  EXPECT_EQ(ok("flake.existsAt", R"({"dir":"~/t"})"), true);
  // existsAt looks in the given folder alone. hosts has a flake only one level further down, in
  // hosts/a, so the answer is false.
  EXPECT_EQ(ok("flake.existsAt", R"({"dir":"~/t/hosts"})"), false);
  // locate searches below the folder and answers with paths relative to it. The flake under
  // node_modules is left out, and a missing folder gives an empty list instead of an error.
  EXPECT_EQ(ok("flake.locate", R"({"dir":"~/t"})"), (wire::Value{"", "hosts/a"}));
  EXPECT_EQ(ok("flake.locate", R"({"dir":"~/missing"})"), wire::Value::array());

  EXPECT_EQ(failure("path.exists", R"({"dir":"  "})"), "Directory path is required");
  EXPECT_EQ(ok("path.exists", R"({"dir":"~"})"), true);
  // The path exists but is a file; path.exists answers true for directories only.
  EXPECT_EQ(ok("path.exists", R"({"dir":"~/t/flake.nix"})"), false);
  EXPECT_EQ(ok("path.normalize", R"({"input":"  ~/x "})"), (h.home / "x").string());
  // This only checks that the procedure is registered; it is not called here.
  EXPECT_NE(router.find("flake.listHosts"), nullptr);
}

// --------------------------------------------------------------- onboarding

TEST_F(ConfigProcedures, OnboardingReset) {
  const fs::path root = h.home / "setup";
  ASSERT_TRUE(commands::config::prepare_import_target(h.app, "setup").has_value());  // made by the onboarding
  touch(root / "flake.nix");
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, root.string()));
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, "my-mac"));
  ASSERT_TRUE(state::onboarding::write(h.app, [&](auto& s) {
    s.provisional_config_dir = root.string();
    s.login_decided = true;
  }));

  // While a build is recorded as running the reset must be refused with the tree untouched. The
  // record is cleared again below, or the next reset would be refused as well.
  state::rebuild_status::record_start(h.app);
  EXPECT_EQ(failure("onboarding.reset"), onboarding::kBuildRunning);
  EXPECT_TRUE(fs::exists(root / "flake.nix"));
  state::rebuild_status::reset(h.app);

  EXPECT_EQ(ok("onboarding.reset"), (wire::Value{{"ok", true}}));
  EXPECT_FALSE(fs::exists(root));
  const auto prefs = state::preferences::try_read(h.app);
  EXPECT_EQ(prefs->config_dir, std::nullopt);
  EXPECT_EQ(prefs->host_attr, std::nullopt);
  // The state must equal a freshly constructed one, so a field that the reset forgot, such as
  // login_decided set above, would show.
  EXPECT_EQ(ok("onboarding.getState"), wire::to_value(shared_types::OnboardingState{}));

  // A second reset finds nothing left to change. It still succeeds but may not announce changes to
  // preferences or onboarding.
  h.events->clear();
  EXPECT_EQ(ok("onboarding.reset"), (wire::Value{{"ok", true}}));
  EXPECT_TRUE(h.events->events_named("global_preferences_changed").empty());
  EXPECT_TRUE(h.events->events_named("onboarding_state_changed").empty());
}

TEST_F(ConfigProcedures, OnboardingResetKeepsWhatABuildUsed) {
  const fs::path root = h.home / "setup";
  touch(root / "flake.nix");
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, root.string()));
  ASSERT_TRUE(state::onboarding::write(h.app, [&](auto& s) {
    s.provisional_config_dir = root.string();
    s.last_build_at = 10;
  }));
  // With last_build_at set the reset clears the records and leaves the tree. The second half
  // relies on that: its write sets the provisional directory alone, so a last_build_at that
  // survived would keep the canonical directory from being emptied.
  EXPECT_EQ(ok("onboarding.reset"), (wire::Value{{"ok", true}}));
  EXPECT_TRUE(fs::exists(root / "flake.nix"));

  // The canonical directory is emptied, never removed.
  ASSERT_TRUE(commands::config::prepare_import_target(h.app, std::nullopt).has_value());
  // Preparing a target without a name readies the canonical directory, so the file put there now
  // lies in a folder the application made.
  touch(h.canonical_dir / "flake.nix");
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, h.canonical_dir.string()));
  ASSERT_TRUE(state::onboarding::write(h.app, [&](auto& s) { s.provisional_config_dir = h.canonical_dir.string(); }));
  EXPECT_EQ(ok("onboarding.reset"), (wire::Value{{"ok", true}}));
  EXPECT_TRUE(fs::is_directory(h.canonical_dir));
  EXPECT_FALSE(fs::exists(h.canonical_dir / "flake.nix"));
}

TEST_F(ConfigProcedures, OnboardingComplete) {
  EXPECT_EQ(failure("onboarding.complete"), onboarding::kNotFinished);
  ASSERT_TRUE(state::onboarding::write(h.app, [](auto& s) { s.last_build_at = 10; }));
  EXPECT_EQ(ok("onboarding.complete"), (wire::Value{{"ok", true}}));
  // The first completion time is kept, because completing again must leave it as it is and send no
  // event.
  const auto first = state::onboarding::try_read(h.app)->completed_at;
  ASSERT_TRUE(first.has_value());
  // The bound tells a real clock reading in seconds from a small placeholder such as the 10
  // written for last_build_at.
  EXPECT_GT(*first, 1'700'000'000);
  h.events->clear();
  EXPECT_EQ(ok("onboarding.complete"), (wire::Value{{"ok", true}}));
  EXPECT_EQ(state::onboarding::try_read(h.app)->completed_at, first);
  EXPECT_TRUE(h.events->events_named("onboarding_state_changed").empty());

  // This application has no loaded onboarding state, so even reading it answers with an error. The
  // frame is called directly because call() is tied to the fixture's own application.
  CommandHarness bare(false);
  EXPECT_EQ(handle_rpc(router, bare.app, R"({"path":"onboarding.getState","input":{"json":null}})")
                .json()
                .value("message", ""),
            onboarding::kNotLoaded);
}

// ------------------------------------------------- deletions, over the bridge

enum class Leaving { ChooseAnother, Reset };
// The deletion tests loop over both ways of leaving. A new way needs an entry here as well as a
// branch in name_of and in BridgeWorld::leave, which treat whatever is not ChooseAnother as the
// reset.
constexpr Leaving kLeavings[] = {Leaving::ChooseAnother, Leaving::Reset};
std::string_view name_of(Leaving how) { return how == Leaving::ChooseAnother ? "config.setDir" : "onboarding.reset"; }

// An application whose procedures are reached as the front end reaches them:
// "handle_rpc" of the real loopback bridge, on a temporary home folder that
// holds the user's own files.
struct BridgeWorld : Calls {
  // Declared before the bridge, so the bridge handle is released first on destruction, while the
  // application and its temporary folders still exist.
  CommandHarness h;
  std::shared_ptr<platform::Bridge> bridge;

  BridgeWorld() {
    platform::BridgeOptions options;
    options.endpoint_file = h.tmp / "bridge.json";
    // The handler shares ownership of the router, which is not kept anywhere else, but holds the
    // application weakly, so that the bridge started for the application does not keep it alive in
    // turn.
    options.commands.emplace(std::string(kHandleRpcCommand),
                             handle_rpc_command(std::make_shared<const Router>(app_router()), h.app.weak()));
    auto started = platform::Bridge::start(h.app, std::move(options));
    // A constructor cannot use the ASSERT macros, which return from the function. A failed start
    // is recorded here and leaves the bridge null, which call() then has to handle.
    EXPECT_TRUE(started) << started.error().full_message();
    if (started) bridge = *started;
    // The home folder and the important folder each hold a flake.nix, so both would pass as a
    // configuration. A refusal in the tests below therefore cannot be put down to a missing flake.
    touch(h.home / "flake.nix");
    touch(h.home / "important/flake.nix");
    touch(h.home / "important/notes.txt", "mine\n");
    fs::create_directories(h.tmp / "elsewhere");
  }

  RpcReply call(std::string_view path, std::string_view input = "null") override {
    // Status 0 is neither the 200 that ok() expects nor the 500 that failure() expects, so a
    // missing bridge or a reply that is no object fails the test with either.
    if (!bridge) return RpcReply{0, std::string("null")};
    testing::BridgeClient client(bridge->port(), bridge->token());
    const nlohmann::json reply = client.rpc(request(path, input));
    if (!reply.is_object()) return RpcReply{0, std::string("null")};
    // The answer is unwrapped from the bridge's reply into the form the frame gives directly, so
    // that ok() and failure() need not know how it travelled.
    return RpcReply{reply.value("status", 0), reply["body"]["json"].dump()};
  }

  // Every file of the user's that the world started with is still there.
  void expect_users_files() const {
    EXPECT_TRUE(fs::exists(h.home / "flake.nix"));
    // A missing file reads as "<gone>", so the failure output tells a deleted file from a changed
    // one.
    EXPECT_EQ(utils::read_file(h.home / "important/notes.txt").value_or("<gone>"), "mine\n");
    EXPECT_TRUE(fs::exists(h.home / "important/flake.nix"));
  }

  // Leaves the configuration folder before the first build, one of the two
  // ways that wipe the provisional tree left behind (when the application
  // made it): another folder chosen, or the onboarding started again.
  void leave(Leaving how) {
    if (how == Leaving::ChooseAnother) {
      // This folder lies outside the home directory. setDir accepts that, whereas prepareNewDir
      // would refuse it.
      ok("config.setDir", fmt::format(R"({{"dir":{}}})", json_text(h.tmp / "elsewhere")));
    } else {
      ok("onboarding.reset");
    }
  }

  // An archive import whose two flakes make the user choose: the pending import.
  void import_with_choice(std::string_view dir_name) {
    // The two folders a and b lie side by side at the top, so there is no single top folder to
    // strip and no flake at the root. Choices and later checks can then name a and b directly
    // below the target.
    make_zip(h.tmp / "nested.zip", {{"a/flake.nix", "{ }\n"}, {"b/flake.nix", "{ }\n"}});
    EXPECT_EQ(ok("config.importZip", fmt::format(R"({{"zipPath":{},"dirName":"{}"}})", json_text(h.tmp / "nested.zip"),
                                                 dir_name))["status"],
              "needsFlakeDirChoice");
  }
};

// Finishing an import takes only the import that waits for its flake choice:
// the home folder or another folder of the user's is refused, and leaving it
// again deletes nothing.
TEST(ConfigDeletion, FinishingTakesOnlyThePendingImport) {
  for (const Leaving how : kLeavings) {
    for (const char* clone : {"~", "~/important", "~/important/"}) {
      SCOPED_TRACE(fmt::format("{} after finishing {}", name_of(how), clone));
      // Each combination gets a new world, since leaving changes the configuration and, if a check
      // fails, may have deleted files.
      BridgeWorld w;
      const fs::path dir = clone == std::string_view("~") ? w.h.home : w.h.home / "important";
      // The message names the normalized path, so the expected text is built from the same
      // normalization and also fits the spelling with a trailing slash.
      EXPECT_EQ(w.failure("config.finalizeImport", fmt::format(R"({{"cloneDir":"{}","flakeDir":""}})", clone)),
                fmt::format("Refusing to finalize {}: it is not a pending import",
                            utils::normalize_path_input(clone).value().string()));
      // The refusal may leave neither a configured nor a provisional directory behind; a
      // provisional record would be what leaving goes by to wipe a tree.
      EXPECT_EQ(state::config_dir::get_config_dir_if_set(w.h.app).value(), std::nullopt);
      EXPECT_EQ(state::onboarding::try_read(w.h.app)->provisional_config_dir, std::nullopt);
      w.leave(how);
      w.expect_users_files();
      EXPECT_TRUE(fs::is_directory(dir));
    }
  }
}

// A state that names a folder the application did not make (a pending
// import record pointing at the home folder or at a folder of the user's)
// still deletes nothing: not when the import is finished and then left, not
// when it is discarded (which still forgets the import, and says in the log
// that the folder stays).
TEST(ConfigDeletion, StateNamingTheUsersFoldersDeletesNothing) {
  for (const char* named : {"~", "~/important"}) {
    for (const Leaving how : kLeavings) {
      SCOPED_TRACE(fmt::format("{} after finishing {}", name_of(how), named));
      BridgeWorld w;
      const fs::path dir = utils::normalize_path_input(named).value();
      // The record is written straight into the preferences, with no import behind it. Finishing
      // therefore accepts the folder, although the application never created it.
      ASSERT_TRUE(state::preferences::write(w.h.app, state::preferences::changes::pending_import_dir(dir.string())));
      w.ok("config.finalizeImport", fmt::format(R"({{"cloneDir":"{}","flakeDir":""}})", named));
      // This makes sure the dangerous state was really reached: the user's folder is now the
      // provisional one. Without it, the files surviving the next step would prove nothing.
      EXPECT_EQ(state::onboarding::try_read(w.h.app)->provisional_config_dir, dir.string());
      w.leave(how);
      w.expect_users_files();
    }
    SCOPED_TRACE(fmt::format("discarding {}", named));
    BridgeWorld w;
    const fs::path dir = utils::normalize_path_input(named).value();
    ASSERT_TRUE(state::preferences::write(w.h.app, state::preferences::changes::pending_import_dir(dir.string())));
    // The home folder is not passed to config.discardImport here; for it the reset below is the
    // test.
    if (dir != w.h.home) {
      logging::LogCapture logs;
      EXPECT_EQ(w.ok("config.discardImport", fmt::format(R"({{"dir":"{}"}})", named)), (wire::Value{{"ok", true}}));
      EXPECT_EQ(state::preferences::try_read(w.h.app)->pending_import_dir, std::nullopt);
      EXPECT_TRUE(
          logs.contains(fmt::format("Leaving {} in place: it is not a folder this application created", dir.string())));
      w.expect_users_files();
      // The discard has just cleared the record, so it is written again to give the reset below a
      // pending import to discard.
      ASSERT_TRUE(state::preferences::write(w.h.app, state::preferences::changes::pending_import_dir(dir.string())));
    }
    w.ok("onboarding.reset");  // which discards a pending import too
    EXPECT_EQ(state::preferences::try_read(w.h.app)->pending_import_dir, std::nullopt);
    w.expect_users_files();
  }
}

// An import into an empty folder the user chose, waiting for its flake
// choice, is discarded as the user asks (by itself or by the onboarding
// reset): the import is forgotten, the folder stays, and only what the
// import put there goes; what the user added since stays. Once the folder
// was replaced by a link to a folder of the user's, nothing goes.
TEST(ConfigDeletion, DiscardingAnImportIntoTheUsersFolderTakesBackOnlyWhatItPutThere) {
  for (const bool reset : {false, true}) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}{}", reset ? "onboarding.reset" : "config.discardImport", linked ? " through a link" : ""));
      BridgeWorld w;
      const fs::path chosen = w.h.home / "chosen";
      // The folder exists before the import, which makes it the user's own: the import may fill
      // it, but a discard may not remove it.
      fs::create_directories(chosen);
      w.import_with_choice("chosen");
      EXPECT_EQ(state::preferences::try_read(w.h.app)->pending_import_dir, chosen.string());
      touch(chosen / "mine.txt", "mine\n");
      // The imported tree is moved aside and a link to the user's folder takes its place. The file
      // important/a/flake.nix has the same relative path as one the import created, so a clean-up
      // that followed the link would delete it.
      if (linked) {
        fs::rename(chosen, w.h.home / "moved");
        touch(w.h.home / "important/a/flake.nix");
        fs::create_directory_symlink(w.h.home / "important", chosen);
      }
      logging::LogCapture logs;
      if (reset) {
        w.ok("onboarding.reset");
      } else {
        EXPECT_EQ(w.ok("config.discardImport", R"({"dir":"~/chosen"})"), (wire::Value{{"ok", true}}));
      }
      EXPECT_EQ(state::preferences::try_read(w.h.app)->pending_import_dir, std::nullopt);
      w.expect_users_files();
      if (linked) {
        EXPECT_TRUE(fs::exists(w.h.home / "important/a/flake.nix"));
        // The moved tree stays as well; the clean-up goes by the recorded path and does not search
        // for where the files went.
        EXPECT_TRUE(fs::exists(w.h.home / "moved/a/flake.nix"));
        EXPECT_TRUE(fs::is_symlink(chosen));
        // The checks below describe a folder that is still the real one; for a link the log line
        // and the removal of a and b do not apply.
        continue;
      }
      EXPECT_TRUE(
          logs.contains(fmt::format("Leaving {} in place: it is not a folder this application created; "
                                    "removing only what the import put there",
                                    chosen.string())));
      EXPECT_TRUE(fs::is_directory(chosen));
      // a and b came out of the archive and go, while mine.txt was added after the import and
      // stays.
      EXPECT_FALSE(fs::exists(chosen / "a"));
      EXPECT_FALSE(fs::exists(chosen / "b"));
      EXPECT_EQ(utils::read_file(chosen / "mine.txt").value_or("<gone>"), "mine\n");
    }
  }
}

// A tree the application imported is deleted when it is left before the
// first build, but not once it was replaced by a link to a folder of the
// user's.
TEST(ConfigDeletion, AnImportedTreeGoesButNeverThroughALink) {
  for (const Leaving how : kLeavings) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", name_of(how), linked ? " through a link" : ""));
      BridgeWorld w;
      // Unlike in the test before, the target does not exist beforehand, so the import creates it
      // and may later delete it whole.
      w.import_with_choice("imported");
      EXPECT_EQ(w.ok("config.finalizeImport", R"({"cloneDir":"~/imported","flakeDir":"a"})")["dir"],
                (w.h.home / "imported/a").string());
      // The configured directory is imported/a, but the provisional record names the root of the
      // tree, so leaving removes b along with a.
      EXPECT_EQ(state::onboarding::try_read(w.h.app)->provisional_config_dir, (w.h.home / "imported").string());
      if (linked) {
        fs::rename(w.h.home / "imported", w.h.home / "moved");
        // With a folder a inside the link's target, the configured path ~/imported/a still
        // resolves after the swap, now into the user's files.
        fs::create_directories(w.h.home / "important/a");
        fs::create_directory_symlink(w.h.home / "important", w.h.home / "imported");
      }
      w.leave(how);
      w.expect_users_files();
      // symlink_status looks at the entry itself without following it. A real tree must be gone
      // and a link must still be there, so the expected result equals the value of linked.
      EXPECT_EQ(fs::exists(fs::symlink_status(w.h.home / "imported")), linked);
      if (linked) {
        EXPECT_TRUE(fs::exists(w.h.home / "moved/a/flake.nix"));
      }
    }
  }
}

}  // namespace
}  // namespace ravlin::orpc
