/*
 * Checks what passes between the app and its helper: which activation paths are accepted, how a
 * request is built for the current user, how replies are read and summed up, and the launchd plist
 * for the sync agent. resolve_activate_path judges a path's text first and then the place it
 * resolves to, while current_user_activation_request resolves first and applies the rule to the
 * result. Both take the store root as a parameter, so the file tests use a store inside a
 * temporary folder.
 */
#include "privileged_helper/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper::protocol {
namespace {

namespace fs = std::filesystem;

TEST(ActivatePathRule, ComponentsDecideNotTextPrefixes) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // The table also fixes the order of the checks: `/etc/../nix/store/abc/activate` is refused for
  // its `..`, not for lying outside the store, and `/nix/store` for its last component, not its
  // depth. The NUL cases pass the length 24 because a string built from a plain literal would end
  // at the first NUL.
  const std::vector<Case> cases = {
      {"/nix/store/abc-darwin-system/activate", ""},
      {"/nix/store/abc/./activate", ""},
      {"/nix/store//abc/activate/", ""},
      {"/nix/store/activate", "activation path must be directly under a nix store item"},
      {"/nix/store/abc/sub/activate", "activation path must be directly under a nix store item"},
      {"/nix/store", "activation path must end with /activate"},
      {"/nix/store/abc/Activate", "activation path must end with /activate"},
      {"/nix/storeabc/x/activate", "activation path must be inside /nix/store"},
      {"/nix/storex/a/activate", "activation path must be inside /nix/store"},
      {"/nix/store/abc/../def/activate", "activation path must not contain relative components"},
      {"/etc/../nix/store/abc/activate", "activation path must not contain relative components"},
      {"nix/store/abc/activate", "activation path must be absolute"},
      {"", "activation path must be absolute"},
      {std::string("/nix/store/abc\0/activate", 24), "activation path must not contain a NUL byte"},
      {std::string("/nix/store/abc/activate\0", 24), "activation path must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = validate_canonical_activate_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      // The path comes back as it was written, `/nix/store//abc/activate/` with both extra
      // slashes: the rule judges and does not tidy.
      EXPECT_EQ(*r, c.path);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

// A small store with one valid item. The order of the members matters: store and script are built
// from tmp, which must therefore be declared first.
struct StoreFixture {
  testing::TempDir tmp{"ravlin-protocol"};
  fs::path store = tmp / "store";
  fs::path script = tmp.write("store/abc-darwin-system/activate", "#!/bin/sh\n", 0755);
};

TEST(ActivatePathRule, ResolvedPathMustStayAnActivateFileOfAStoreItem) {
  StoreFixture f;
  f.tmp.write("outside/activate", "#!/bin/sh\n", 0755);
  // The text of this path follows the rule; only resolving it shows that it leaves the store.
  fs::create_directory_symlink(f.tmp / "outside", f.store / "link-darwin-system");
  // An activate folder in the right place resolves to itself, so it can be refused only for being
  // a folder.
  fs::create_directories(f.store / "dir-darwin-system" / "activate");
  fs::create_directory_symlink(f.store / "abc-darwin-system", f.store / "alias-darwin-system");

  auto ok = resolve_activate_path((f.store / "abc-darwin-system/activate").string(), f.store);
  ASSERT_TRUE(ok) << ok.error().full_message();
  EXPECT_EQ(*ok, f.script);
  // A store item that links to another store item still runs inside the store.
  auto alias = resolve_activate_path((f.store / "alias-darwin-system/activate").string(), f.store);
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, f.script);

  const std::string escape = (f.store / "link-darwin-system/activate").string();
  EXPECT_EQ(resolve_activate_path(escape, f.store).error().message(),
            "activation path " + escape + " resolves to " + (f.tmp / "outside/activate").string() +
                ", which is not an activate file directly under a nix store item");
  const std::string folder = (f.store / "dir-darwin-system/activate").string();
  EXPECT_EQ(resolve_activate_path(folder, f.store).error().message(),
            "activation path " + folder + " resolves to " + folder +
                ", which is not an activate file directly under a nix store item");
  const std::string missing = (f.store / "gone-darwin-system/activate").string();
  EXPECT_EQ(resolve_activate_path(missing, f.store).error().full_message(),
            "failed to resolve activation path " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(resolve_activate_path("/etc/passwd", f.store).error().message(),
            "activation path must be inside /nix/store");
}

TEST(ActivationRequest, CarriesTheCanonicalPathAndTheCallersIdentity) {
  StoreFixture f;
  // The request starts from a link outside the store. The link is followed before the rule is
  // applied, so the script it leads to is what counts and what is sent.
  fs::create_symlink(f.script, f.tmp / "current");
  testing::ScopedEnv env;
  env.set("HOME", "/home/tester").set("SSH_AUTH_SOCK", "");
  auto r = current_user_activation_request(f.tmp / "current", "/a/bin:/b/bin", f.store);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->activate_path, f.script.string());
  EXPECT_EQ(r->user_id, ::getuid());
  EXPECT_EQ(r->home, "/home/tester");
  EXPECT_EQ(r->ssh_auth_sock, std::nullopt);
  EXPECT_EQ(r->nix_path, "/a/bin:/b/bin");
  EXPECT_FALSE(r->user_name.empty());
  // A missing socket is written as an explicit null, although a reader also accepts a request
  // without the key.
  EXPECT_NE(wire::to_text(HelperRequest{HelperRequest::ActivateStorePath{*r}}).find(R"("sshAuthSock":null)"),
            std::string::npos);

  // An unset HOME is no error and travels as an empty string.
  env.set("SSH_AUTH_SOCK", "/tmp/agent.sock").unset("HOME");
  r = current_user_activation_request(f.script, "", f.store);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ssh_auth_sock, "/tmp/agent.sock");
  EXPECT_EQ(r->home, "");

  // Nothing is sent for a path that does not lead into the store.
  f.tmp.write("elsewhere/activate", "");
  EXPECT_EQ(current_user_activation_request(f.tmp / "elsewhere/activate", "", f.store).error().message(),
            "activation path must be inside /nix/store");
  // A missing file fails while being resolved, before the store rule is reached, and without the
  // context that resolve_activate_path puts in front.
  EXPECT_EQ(current_user_activation_request(f.tmp / "none", "", f.store).error().message(),
            "No such file or directory (os error 2)");
}

TEST(HelperReply, FailureDetailPrefersErrorThenStderrThenTheLastTwentyOutputLines) {
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "line " + std::to_string(i) + "\n\n";
  std::string last20;
  for (int i = 6; i <= 25; ++i) last20 += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  struct Case {
    HelperResponse reply;
    std::string detail;
  };
  // An empty error falls through to stderr just like a missing one, and an empty stderr to the
  // output. Only truly empty lines are dropped there, so a line holding one space stays as the
  // detail.
  const std::vector<Case> cases = {
      {{false, -1, "out", "err", "refused"}, "refused"},
      {{false, -1, "out", "err", ""}, "err"},
      {{false, 2, "out\r\n", "", std::nullopt}, "out"},
      {{false, 2, many, "", ""}, last20},
      {{false, 2, "a\nb", "", std::nullopt}, "a\nb"},
      {{false, 2, "\n \n", "", std::nullopt}, " "},
      {{false, 2, "", "", std::nullopt}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply.failure_detail(), c.detail) << c.reply.stdout_text;
}

TEST(HelperReply, WarningsAreTheWholeLinesWithTheHelpersPrefix) {
  // The prefix must start the line, so the indented line drops out, while a prefix with nothing
  // after it counts. The carriage return is cut off. The result holds string_views, so the reply
  // must stay alive while they are used.
  const HelperResponse reply{true, 0,
                             "done\nravlin-helper: warning: failed to update system profile: x\r\n"
                             "  ravlin-helper: warning: indented\nravlin-helper: warning:\nravlin: warning: other",
                             "", std::nullopt};
  EXPECT_EQ(reply.warnings(), (std::vector<std::string_view>{
                                  "ravlin-helper: warning: failed to update system profile: x",
                                  "ravlin-helper: warning:",
                              }));
}

TEST(HelperReply, ReadersNeedStderrButNotError) {
  auto r = wire::from_text<HelperResponse>(R"({"code":1,"stderr":"e","stdout":"o","ok":false,"new":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (HelperResponse{false, 1, "o", "e", std::nullopt}));
  EXPECT_FALSE(wire::from_text<HelperResponse>(R"({"ok":true,"code":0,"stdout":""})"));
  // `request` comes before `op` here, so a reader may not rely on the tag being first.
  auto request = wire::from_text<HelperRequest>(
      R"({"request":{"activatePath":"/p","userName":"u","userId":5,"home":"/h","nixPath":"","x":1},"op":"activateStorePath"})");
  ASSERT_TRUE(request) << request.error().message();
  const auto& a = std::get<HelperRequest::ActivateStorePath>(request->value).request;
  EXPECT_EQ(a.ssh_auth_sock, std::nullopt);
  EXPECT_EQ(a.user_id, 5u);
  for (const auto* bad : {R"({"request":{}})", R"({"op":"stop"})", R"({"op":"activateStorePath"})"})
    EXPECT_FALSE(wire::from_text<HelperRequest>(bad)) << bad;
}

TEST(SyncAgentPlist, GoldenTextWithEveryVariable) {
  // The values and the program path together hold all five characters that have to be escaped. The
  // interval 0 must be written as it is, not replaced by the default of 900.
  shared_types::SyncAgentLaunchConfig config{"/Users/a&b/<cfg>", "mac\"book", true, true, 0};
  EXPECT_EQ(sync_agent_plist("/Applications/it's.app/Contents/MacOS/ravlin-sync-agent", config, "/Users/alice"),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>com.halvenbrix.ravlin.sync-agent</string>
  <key>ProgramArguments</key>
  <array>
    <string>/Applications/it&apos;s.app/Contents/MacOS/ravlin-sync-agent</string>
  </array>
  <key>RunAtLoad</key>
  <true/>
  <key>EnvironmentVariables</key>
  <dict>
    <key>RAVLIN_SYNC_CONFIG_DIR</key>
    <string>/Users/a&amp;b/&lt;cfg&gt;</string>
    <key>RAVLIN_SYNC_HOST_ATTR</key>
    <string>mac&quot;book</string>
    <key>RAVLIN_SYNC_PULL</key>
    <string>1</string>
    <key>RAVLIN_UNATTENDED_APPLY</key>
    <string>1</string>
  </dict>
  <key>KeepAlive</key>
  <dict>
    <key>SuccessfulExit</key>
    <false/>
  </dict>
  <key>StartInterval</key>
  <integer>0</integer>
  <key>StandardOutPath</key>
  <string>/Users/alice/Library/Logs/ravlin-sync-agent.log</string>
  <key>StandardErrorPath</key>
  <string>/Users/alice/Library/Logs/ravlin-sync-agent.err.log</string>
</dict>
</plist>
)");
}

TEST(SyncAgentPlist, EnvironmentBlockOnlyWithVariables) {
  const auto without = sync_agent_plist("/a", std::nullopt, "/h");
  EXPECT_EQ(without.find("EnvironmentVariables"), std::string::npos);
  EXPECT_NE(without.find("  <integer>900</integer>\n"), std::string::npos);
  // A configuration with nothing set gives the same text as none at all: flags that are false add
  // no variable, and a missing interval becomes 900 seconds.
  EXPECT_EQ(sync_agent_plist("/a", shared_types::SyncAgentLaunchConfig{}, "/h"), without);
  // An empty configuration directory is still a variable.
  const auto empty_dir = sync_agent_plist(
      "/a", shared_types::SyncAgentLaunchConfig{"", std::nullopt, false, false, std::nullopt}, "/h");
  EXPECT_NE(empty_dir.find("  <dict>\n    <key>RAVLIN_SYNC_CONFIG_DIR</key>\n    <string></string>\n  </dict>\n"),
            std::string::npos);
  // An ampersand made by escaping must not be escaped again, or `<` would end up as `&amp;lt;`.
  EXPECT_EQ(escape_xml(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &apos;Jerry&apos;&lt;/a&gt;");
}

TEST(SyncAgentPlist, LaunchSettingsRefuseRepeatedAndMissingKeys) {
  // Null and absent both read as nullopt: hostAttr is given as null, while the folder and the
  // interval are left out.
  auto ok = wire::from_input_text<shared_types::SyncAgentLaunchConfig>(
      R"({"syncPull":true,"unattendedApply":false,"hostAttr":null,"other":1})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (shared_types::SyncAgentLaunchConfig{std::nullopt, std::nullopt, true, false, std::nullopt}));
  EXPECT_EQ(wire::from_input_text<shared_types::SyncAgentLaunchConfig>(R"({"syncPull":true})").error().message(),
            "missing field `unattendedApply`");
  // Both required flags are present, so the refusal comes from the repeated key; the later value
  // does not win.
  EXPECT_FALSE(wire::from_input_text<shared_types::SyncAgentLaunchConfig>(
      R"({"syncPull":true,"unattendedApply":true,"syncPull":false})"));
}

}  // namespace
}  // namespace ravlin::privileged_helper::protocol
