// Activation: the choice between the root helper and the administrator
// prompt, the prompt's quoting, and the classification of failures.

#include "rebuild/darwin/activation.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "apply_fixture.hpp"
#include "helper/daemon_fixture.hpp"
#include "logging/capture.hpp"
#include "testing/unix_line_server.hpp"

namespace ravlin::rebuild::darwin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each row pairs text on the two streams with the class it must give, so the table pins the order
// of the rules as well as their phrases. The first row has a cancellation in stderr and "not
// authorized" in stdout and must give user_cancelled; the third has the App Management text beside
// "not permitted" and must give app_management. Changing the order of the rules can break these
// rows even when each phrase still matches.
TEST(ActivationClass, FirstMatchingRuleWinsOnBothStreamsInAnyCase) {
  struct Case {
    std::string err, out;
    std::string_view name;
  };
  // "User Canceled" with a capital C shows that case is ignored. The "unauthorized helper client"
  // row guards against too loose a match: it contains "authorized" but none of the denial phrases,
  // so it has to stay generic_error.
  const std::vector<Case> cases = {
      {"execution error: User Canceled. (-128)", "not authorized", "user_cancelled"},
      {"", "Permission denied when trying to update apps over SSH", "app_management"},
      {"open Privacy & Security > App Management", "not permitted", "app_management"},
      {"chown: Operation not permitted", "", "authorization_denied"},
      {"alice is not an administrator", "", "authorization_denied"},
      {"", "Authentication failed", "authorization_denied"},
      {"unauthorized helper client: /tmp/x", "", "generic_error"},
      {"", "", "generic_error"},
  };
  // The exit code is 7 in every row, so the class can come only from the text.
  for (const auto& c : cases)
    EXPECT_EQ(classify_activate_error({.stdout_text = c.out, .stderr_text = c.err, .code = 7, .success = false}).name,
              c.name)
        << c.err << " | " << c.out;
  // With no phrase matched, the message is built from the exit code alone and "boom" is left out
  // of it. The details are added by handle_activation_error, tested below.
  EXPECT_EQ(classify_activate_error({.stdout_text = "", .stderr_text = "boom", .code = 7, .success = false}).message,
            "Activation failed (exit code 7)");
}

TEST(ActivationFailure, EachClassGivesItsObject) {
  std::string err;
  // Twelve lines, of which only the fifth ends in "\r\n", so the expected tail shows both the cut
  // to ten lines and the removal of a carriage return inside the text.
  for (int i = 1; i <= 12; ++i) err += "e" + std::to_string(i) + (i == 5 ? "\r\n" : "\n");
  // Ten of the twelve lines remain, from e3 on. In the first case below "not permitted" is a
  // thirteenth line, so the window moves on by one and starts at e4.
  const std::string last_ten = "e3\ne4\ne5\ne6\ne7\ne8\ne9\ne10\ne11\ne12";
  const fs::path log = "/logs/darwin-rebuild_x.log";
  struct Case {
    ActivationOutput output;
    json expected;
  };
  // The outputs list stdout, stderr, exit code and success in that order. A cancellation and a
  // denial replace the exit code 1 with -128 and -129, while the other classes keep the code they
  // were given. Only the cancellation reports the system as untouched and leaves out log_file.
  const std::vector<Case> cases = {
      {{"", err + "not permitted\n", 1, false},
       {{"code", -129},
        {"error",
         "Authorization denied — administrator credentials required.\n\nDetails:\ne4\ne5\ne6\ne7\ne8\ne9\ne10\n"
         "e11\ne12\nnot permitted"},
        {"error_type", "authorization_denied"},
        {"log_file", log.string()},
        {"ok", false},
        {"system_untouched", false}}},
      {{"", "execution error: User canceled. (-128)", 1, false},
       {{"code", -128},
        {"error", "Activation cancelled by user"},
        {"error_type", "user_cancelled"},
        {"ok", false},
        {"system_untouched", true}}},
      {{"requires permission to update your apps", "", 9, false},
       {{"code", 9},
        {"error", "App Management permission is required to update managed app bundles."},
        {"error_type", "app_management"},
        {"log_file", log.string()},
        {"ok", false},
        {"system_untouched", false}}},
      {{"", err, -1, false},
       {{"code", -1},
        {"error", "Activation failed (exit code -1):\n" + last_ten},
        {"error_type", "generic_error"},
        {"log_file", log.string()},
        {"ok", false},
        {"system_untouched", false}}},
      // A carriage return that ends the last line is dropped too.
      {{"", "e1\r\ne2\r", 3, false},
       {{"code", 3},
        {"error", "Activation failed (exit code 3):\ne1\ne2"},
        {"error_type", "generic_error"},
        {"log_file", log.string()},
        {"ok", false},
        {"system_untouched", false}}},
      {{"", "", 2, false},
       {{"code", 2},
        {"error", "Activation failed (exit code 2):\n"},
        {"error_type", "generic_error"},
        {"log_file", log.string()},
        {"ok", false},
        {"system_untouched", false}}},
  };
  // Comparing the dumped text also checks the order of the keys: nlohmann::json sorts them, so the
  // expected objects come out in byte order however they are written above.
  for (const auto& c : cases) EXPECT_EQ(wire::dump(handle_activation_error(c.output, log)), c.expected.dump());
}

// The routes, with a recording prompt that only prints "prompted".
class Routes : public ::testing::Test {
 protected:
  // Declared first because the socket, the registration file and the scripts are all placed under
  // it, and members are initialized in the order of their declaration.
  testing::TempDir tmp{"ravlin-routes"};
  fs::path socket = tmp / "helper.sock";
  std::shared_ptr<platform::ServiceManagement> services = std::make_shared<platform::ServiceManagement>(
      tmp / "service-management.json");
  // The host keeps a pointer to this group, so the group is declared before the host and is
  // destroyed after it.
  utils::TaskGroup tasks;
  ActivationHost host;
  std::string activate;

  void SetUp() override {
    // The fake prompt appends its second argument to prompt.log and prints one fixed word. The log
    // shows that the prompt ran, and the word shows that its stdout became the outcome.
    testing::write_script(tmp / "bin", "osascript",
                          "echo \"$2\" >> '" + (tmp / "prompt.log").string() + "'\necho prompted\n");
    // Nothing creates the executable named here. That does no harm, because the fake prompt
    // records the command and does not run it.
    host = ActivationHost{.service = {services, socket, &tasks},
                          .osascript = tmp / "bin/osascript",
                          .executable = tmp / "app/ravlin",
                          .store = tmp / "store",
                          .uid = std::nullopt};
    // The script has to exist on disk: a later test calls fs::canonical on it, which throws for a
    // missing path.
    activate = testing::write_script(tmp / "store/abc-darwin-system", "activate", "").string();
  }
  // Sets the status on the same object the host holds, so the next activation sees it. Tests pass
  // another status to show that being registered is not enough.
  void enable(int status = platform::kStatusEnabled) {
    ASSERT_TRUE(services->set_status(privileged_helper::service::kHelperPlistName, status));
  }
  // The log stays once it is written, so a test that makes several runs must remove it before
  // asking about the next one.
  bool prompted() const { return fs::exists(tmp / "prompt.log"); }
  // A socket file nobody listens on, as a daemon that died leaves it.
  void stale_socket() {
    // bind() creates the file and close() leaves it behind. As listen() is not called, a later
    // connect() finds the path but is refused, which differs from having no socket at all. The
    // leading "::" is needed because the fixture has a member called socket.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
};

TEST_F(Routes, ThePromptRunsWhenTheHelperIsNotAllowedEnabledOrPresent) {
  {
    // Enabled and listening, so the first run can reach the prompt only because its caller does
    // not allow the helper.
    enable();
    // This server would answer with success, so its empty list of lines proves that it was not
    // asked, rather than that it was asked and failed.
    testing::UnixLineServer helper(socket, [](std::string_view) { return std::string(R"({"ok":true})") + "\n"; });
    auto out = run_activate_with_path(activate, false, host);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "prompted\n");
    EXPECT_TRUE(helper.lines().empty());
    // Without this, prompted() would still be true from the first run and would say nothing about
    // the second.
    fs::remove(tmp / "prompt.log");
    // Now the caller allows the helper and the socket answers, which leaves the status as the one
    // reason to prompt.
    enable(platform::kStatusRequiresApproval);
    ASSERT_TRUE(run_activate_with_path(activate, true, host));
    EXPECT_TRUE(helper.lines().empty());
    EXPECT_TRUE(prompted());
  }
  // The server has gone out of scope by now. Removing the path makes sure that no file is left,
  // and does nothing if there is none.
  fs::remove(socket);
  fs::remove(tmp / "prompt.log");
  // Back to enabled, since the approval status would lead to the prompt by itself and hide the
  // case of the missing socket.
  enable();
  ASSERT_TRUE(run_activate_with_path(activate, true, host));  // no socket
  EXPECT_TRUE(prompted());
}

TEST_F(Routes, AStaleSocketFallsBackToThePrompt) {
  enable();
  // Registration and permission both favour the helper, so the refused connection is the only
  // thing that can cause the fallback.
  stale_socket();
  logging::LogCapture logs;
  auto out = run_activate_with_path(activate, true, host);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "prompted\n");
  // The fallback must leave a trace that names the socket, because the outcome alone looks like an
  // ordinary prompt.
  EXPECT_TRUE(
      logs.contains("[darwin] privileged helper socket was stale; falling back to osascript: failed to "
                    "connect to " +
                    socket.string()));
}

TEST_F(Routes, AHelperReplyIsTheOutcomeAndNoAnswerNeverFallsBack) {
  enable();
  struct Case {
    std::string reply;
    ActivationOutput expected;
  };
  // A reply's "error" takes the place of its "stderr": the second row sends "raw" and "not
  // permitted" and only the latter comes out. Without an "error", as in the first row, "stderr"
  // passes through.
  const std::vector<Case> cases = {
      {R"({"ok":true,"code":0,"stdout":"activated\n","stderr":"warn"})", {"activated\n", "warn", 0, true}},
      {R"({"ok":false,"code":3,"stdout":"x","stderr":"raw","error":"not permitted"})",
       {"x", "not permitted", 3, false}},
  };
  for (const auto& c : cases) {
    testing::UnixLineServer helper(socket, [&](std::string_view) { return c.reply + "\n"; });
    auto out = run_activate_with_path(activate, true, host);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.expected);
    // Exactly one request is expected for each activation. The check is an ASSERT because the next
    // line indexes the list.
    ASSERT_EQ(helper.lines().size(), 1u);
    const auto request = json::parse(helper.lines()[0]);
    EXPECT_EQ(request.at("op"), "activateStorePath");
    // The request carries the resolved path, so the comparison still holds where the temporary
    // folder is reached through a symbolic link.
    EXPECT_EQ(request.at("request").at("activatePath"), fs::canonical(activate).string());
    // Stopping the server and removing its file frees the path, as bind() fails on a path that
    // already exists.
    helper.stop();
    fs::remove(socket);
  }
  {
    // An empty line is a connection that worked and an answer that says nothing. The request was
    // delivered, so activation may have begun, and prompting now could run it twice. The outcome
    // is therefore a failure with code -1.
    testing::UnixLineServer helper(socket, [](std::string_view) { return std::string("\n"); });
    auto out = run_activate_with_path(activate, true, host);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (ActivationOutput{"",
                                      "Privileged helper activation did not return a response: helper returned an "
                                      "empty response. Activation may still be running; ravlin did not fall back "
                                      "to the password prompt.",
                                      -1, false}));
  }
  // No run in this test removes prompt.log, so this one check covers the two replies and the empty
  // answer together.
  EXPECT_FALSE(prompted());
}

TEST(PromptQuoting, QuotesBackslashesAndTheAgentSocketReachTheRootRunUnchanged) {
  testing::ApplyWorld w;
  // Works on a copy, so the changed executable stays within this test.
  auto host = *w.app.try_state<ActivationHost>();
  // Prints each argument in angle brackets on a line of its own, so an argument that was split,
  // joined or altered on its way through the shell and the prompt would show.
  host.executable = testing::write_script(w.tmp / "show", "ravlin", "printf '<%s>\\n' \"$@\"\n");
  // The space, single quote, double quotes and backslash each mean something to the shell or to
  // the prompt's string. The path is not created, since the script only prints it.
  const std::string path = (w.tmp / "it's \"odd\" \\ here/activate").string();
  // An empty variable must add no option at all, rather than an option with an empty value.
  for (const std::string sock : {"", "/run/agent's \"sock\""}) {
    w.env.set("SSH_AUTH_SOCK", sock);
    // The helper is allowed here, but the fixture has set no registration status, so the prompt is
    // still the route taken.
    auto out = run_activate_with_path(path, true, host);
    ASSERT_TRUE(out);
    std::string expected = "<__ravlin-root-activate>\n<--uid>\n<" + std::to_string(*host.uid) + ">\n<--activate>\n<" +
                           path + ">\n";
    if (!sock.empty()) expected += "<--ssh-auth-sock>\n<" + sock + ">\n";
    EXPECT_EQ(out->stdout_text, expected);
    EXPECT_TRUE(out->success);
  }
}

TEST(HelperRoute, TheRealDaemonActivatesForTheInstalledApplication) {
  if (!testing::running_as_root()) GTEST_SKIP() << "the daemon runs as root";
  testing::TempDir tmp{"ravlin-helper-route"};
  testing::HelperDaemon daemon(tmp);
  const auto script = daemon.add_generation("abc-darwin-system", "echo activated by the daemon\n");
  daemon.start();
  // The daemon serves only the program at this path, so the probe has to stand there before it
  // connects.
  fs::remove(daemon.installed_ravlin);
  testing::place_file(RAVLIN_ACTIVATION_PROBE, daemon.installed_ravlin);
  const fs::path state = tmp / "service-management.json";
  // A temporary object writes the status here and the probe, a separate process, reads it back:
  // the state file is what carries the registration between them.
  ASSERT_TRUE(platform::ServiceManagement(state).set_status(privileged_helper::service::kHelperPlistName,
                                                            platform::kStatusEnabled));
  // The arguments follow the probe's usage line. The last, optional one is left out, so a prompt
  // would run /bin/false.
  auto run = [&](bool allow) {
    return testing::run_program(
        daemon.installed_ravlin,
        {daemon.socket.string(), state.string(), daemon.store.string(), script.string(), allow ? "1" : "0"},
        testing::base_environment(tmp.path()));
  };
  const auto served = run(true);
  // The probe exits with 0 whenever it got an outcome, even a failed one, so whether activation
  // succeeded has to be read from the JSON.
  ASSERT_EQ(served.status.code, 0) << served.stdout_text << daemon.log();
  const auto outcome = json::parse(served.stdout_text);
  EXPECT_EQ(outcome.at("success"), true) << served.stdout_text;
  EXPECT_NE(outcome.at("stdout").get<std::string>().find("activated by the daemon\n"), std::string::npos);
  // The fixture's record of launchctl calls shows that the daemon went through "asuser" for the
  // activation.
  EXPECT_NE(daemon.launchctl_calls().find("asuser"), std::string::npos);
  // Not allowed: the prompt (here /bin/false) runs instead and fails.
  const auto prompted = run(false);
  ASSERT_EQ(prompted.status.code, 0) << prompted.stdout_text;
  EXPECT_EQ(json::parse(prompted.stdout_text).at("success"), false);
}

TEST(HelperRoute, AUserWhoIsNotAnAdministratorIsAskedForAnAdministratorsPassword) {
  if (!testing::running_as_root()) GTEST_SKIP() << "the daemon runs as root";
  testing::TempDir tmp{"ravlin-helper-route"};
  testing::HelperDaemon daemon(tmp);
  const auto script = daemon.add_generation("abc-darwin-system", "echo activated by the daemon\n");
  // Both routes succeed in this test, so the printed text is what tells them apart.
  const auto prompt = testing::write_script(tmp / "prompt", "osascript", "echo asked for a password\n");
  // The superuser is always an administrator: as root, the user is nobody;
  // otherwise the test's own user.
  const bool as_nobody = testing::running_as_root();
  daemon.config["consoleUser"] = as_nobody ? "nobody" : testing::current_user_name();
  fs::remove(daemon.installed_ravlin);
  testing::place_file(RAVLIN_ACTIVATION_PROBE, daemon.installed_ravlin);
  const fs::path state = tmp / "service-management.json";
  ASSERT_TRUE(platform::ServiceManagement(state).set_status(privileged_helper::service::kHelperPlistName,
                                                            platform::kStatusEnabled));
  fs::permissions(state, fs::perms::others_read, fs::perm_options::add);  // nobody reads the registration
  const auto activate = [&] {
    std::vector<std::string> args = {
        daemon.socket.string(), state.string(), daemon.store.string(), script.string(), "1", prompt.string()};
    fs::path program = daemon.installed_ravlin;
    if (as_nobody) {
      // Both the real and the effective ids are changed, and the supplementary groups are cleared;
      // otherwise the probe would keep root's groups. The probe's path follows the options as the
      // command to run, and its own arguments come after it.
      args.insert(args.begin(), {"--reuid=" + std::to_string(testing::kNobody),
                                 "--regid=" + std::to_string(testing::kNobody), "--clear-groups", program.string()});
      program = "/usr/bin/setpriv";
    }
    const auto out = testing::run_program(program, args, testing::base_environment(tmp.path()));
    // An ASSERT cannot be used in a lambda that returns a value. If the probe printed "error: ",
    // the parse below throws and the test fails there.
    EXPECT_EQ(out.status.code, 0) << out.stdout_text << out.stderr_text;
    return json::parse(out.stdout_text);
  };
  struct Case {
    std::string admin_group;
    std::string stdout_text;
  };
  // The helper refuses the user outside the group: the prompt runs.
  for (const auto& c :
       std::vector<Case>{{as_nobody ? "root" : "ravlin-no-such-group", "asked for a password\n"},
                         {as_nobody ? "nogroup" : testing::current_group_name(), "activated by the daemon\n"}}) {
    // The group is changed between stop and start, so each round meets a daemon started with its
    // own setting. In the first round stop() is called before any start().
    daemon.stop();
    daemon.config["adminGroup"] = c.admin_group;
    daemon.start();
    const auto outcome = activate();
    EXPECT_EQ(outcome.at("success"), true) << outcome;
    EXPECT_EQ(outcome.at("stdout"), c.stdout_text) << c.admin_group;
  }
}

}  // namespace
}  // namespace ravlin::rebuild::darwin
