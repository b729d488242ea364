// The real root helper daemon serving the real client code over its socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>

#include "helper/daemon_fixture.hpp"
#include "privileged_helper/protocol.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_build.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper {
namespace {

namespace fs = std::filesystem;
using testing::HelperDaemon;
using testing::TempDir;

constexpr std::string_view kReady = R"({"ok":true,"code":0,"stdout":"ravlin helper ready","stderr":"","error":null})";

std::string refusal(std::string_view error) {
  return std::string(R"({"ok":false,"code":-1,"stdout":"","stderr":"","error":)") +
         nlohmann::json(std::string(error)).dump() + "}";
}

std::string line_of(const process::Output& out) {
  std::string s = out.stdout_text;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

protocol::HelperResponse reply_of(const process::Output& out) {
  auto reply = wire::from_text<protocol::HelperResponse>(line_of(out));
  EXPECT_TRUE(reply) << out.stdout_text << out.stderr_text;
  return reply.value_or(protocol::HelperResponse{});
}

std::string activation_request(const std::string& path, unsigned uid, const std::string& ssh = "") {
  protocol::ActivateStorePathRequest r{path, "someone", uid, "/home/someone",
                                       ssh.empty() ? std::nullopt : std::optional(ssh), "/ignored"};
  return wire::to_text(protocol::HelperRequest{protocol::HelperRequest::ActivateStorePath{r}});
}

// A connection of this test process itself, for requests no client would
// send.
class RawConnection {
 public:
  explicit RawConnection(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the daemon may stop reading an oversize request
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the daemon closes the connection.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(HelperDaemon, OnlyTheInstalledClientExecutablesAreServed) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  daemon.start();
  EXPECT_EQ(line_of(daemon.probe({"status"})), kReady);

  // Any other program is refused as soon as it connects, before it has
  // written anything.
  {
    RawConnection conn(daemon.socket);
    ASSERT_TRUE(conn.connected());
    EXPECT_EQ(conn.read_all(), refusal("unauthorized helper client: " + fs::read_symlink("/proc/self/exe").string()) + "\n");
  }

  // The same program elsewhere or under another name, also inside the
  // bundle: refused, naming the executable.
  for (const auto& where : {tmp / "elsewhere" / "ravlin", daemon.app_dir / "ravlin-other",
                            daemon.app_dir / "tool" / "ravlin"}) {
    daemon.place_probe(where);
    EXPECT_EQ(line_of(daemon.probe({"status"}, false, where)), refusal("unauthorized helper client: " + where.string()))
        << where;
  }

  // A replacement at the installed path that others may write to.
  fs::remove(daemon.installed_ravlin);
  fs::copy_file(RAVLIN_CLIENT_PROBE, daemon.installed_ravlin);
  ::chmod(daemon.installed_ravlin.c_str(), 0777);
  EXPECT_EQ(line_of(daemon.probe({"status"})), refusal("unauthorized helper client: " + daemon.installed_ravlin.string()));
  ::chmod(daemon.installed_ravlin.c_str(), 0755);
  EXPECT_EQ(line_of(daemon.probe({"status"})), kReady);
  if (testing::running_as_root()) {
    ASSERT_EQ(::chown(daemon.installed_ravlin.c_str(), testing::kNobody, testing::kNobody), 0);
    ::chmod(daemon.installed_ravlin.c_str(), 0755);
    EXPECT_EQ(line_of(daemon.probe({"status"})),
              refusal("unauthorized helper client: " + daemon.installed_ravlin.string()));
  }
  EXPECT_EQ(daemon.launchctl_calls(), "");
}

TEST(HelperDaemon, TheConsoleUserOwnsTheSocketAndIsTheOnlyUserServed) {
  if (!testing::running_as_root()) GTEST_SKIP() << "switching users needs root";
  struct Case {
    nlohmann::json console;
    std::string admin_group;  // also the socket's group
    unsigned owner, group;
    int mode;
    bool nobody_served;
  };
  for (const auto& c : std::vector<Case>{{"root", "root", 0, 0, 0660, false},
                                         {nullptr, "root", 0, 0, 0660, false},  // the probe fails: as root
                                         // nobody's own group: nobody is an administrator
                                         {"nobody", "nogroup", testing::kNobody, testing::kNobody, 0600, true}}) {
    TempDir tmp("ravlin-helper");
    HelperDaemon daemon(tmp);
    daemon.config["consoleUser"] = c.console;
    daemon.config["adminGroup"] = c.admin_group;
    daemon.start();
    struct stat st {};
    ASSERT_EQ(::stat(daemon.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner) << c.console;
    EXPECT_EQ(st.st_gid, c.group) << c.console;
    EXPECT_EQ(static_cast<int>(st.st_mode & 0777), c.mode) << c.console;

    const auto as_root = line_of(daemon.probe({"status"}));
    const auto as_nobody = line_of(daemon.probe({"status"}, true));
    if (c.nobody_served) {
      EXPECT_EQ(as_nobody, kReady);
      EXPECT_EQ(as_root, refusal("unauthorized helper client: uid 0 is not the console user's"));
    } else {
      EXPECT_EQ(as_root, kReady);
      // The socket itself keeps other users out.
      EXPECT_EQ(as_nobody, "error: failed to connect to " + daemon.socket.string() +
                               ": Permission denied (os error 13)");
    }
  }
}

TEST(HelperDaemon, BadRequestsAreRefusedWithoutHoldingUpTheNextCaller) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  daemon.add_generation("abc-darwin-system", "echo must not run\n");
  fs::create_directories(tmp / "outside");
  testing::write_file(tmp / "outside" / "activate", "#!/bin/sh\necho escaped\n", 0755);
  fs::create_directory_symlink(tmp / "outside", daemon.store / "evil-darwin-system");
  fs::create_directories(daemon.store / "linked-darwin-system");
  fs::create_symlink(tmp / "outside" / "activate", daemon.store / "linked-darwin-system" / "activate");
  daemon.start();

  // Requests of the installed client that are never understood: the
  // connection closes without a reply, and the next caller is served while
  // the daemon still waits for the rest of one that is unfinished.
  struct Raw {
    std::string name;
    std::string bytes;
  };
  const std::vector<Raw> raws = {
      {"malformed JSON", "{\"op\": \"status\",\n"},
      {"unknown op", R"({"op":"reboot"})" "\n"},
      {"activation without its record", R"({"op":"activateStorePath"})" "\n"},
      {"oversize", std::string(70 * 1024, ' ')},
      {"slow", R"({"op":"sta)"},  // never finished
  };
  for (const auto& raw : raws) {
    testing::BackgroundProgram conn(daemon.installed_ravlin, {"raw", daemon.socket.string(), raw.bytes},
                                    testing::base_environment(tmp.path()));
    ASSERT_TRUE(conn.wait_for_stderr("sent\n")) << raw.name;
    EXPECT_EQ(line_of(daemon.probe({"status"})), kReady) << raw.name;
    const auto out = conn.wait();
    EXPECT_EQ(out.stdout_text, "") << raw.name;
    EXPECT_EQ(out.status.code, 0) << raw.name << out.stderr_text;
  }
  const std::string log = daemon.log();
  EXPECT_NE(log.find("ravlin-helper: request failed: request is larger than 65536 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ravlin-helper: request failed: no complete request within 1000 ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ravlin-helper: request failed: unknown variant `reboot`"), std::string::npos) << log;

  // Requests from the installed client that the daemon refuses to act on.
  const unsigned me = ::getuid();
  const std::string store = daemon.store.string();
  struct Refused {
    std::string request;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {activation_request("/etc/activate", me), "activation path must be inside /nix/store"},
      {activation_request("store/abc-darwin-system/activate", me), "activation path must be absolute"},
      {activation_request(store + "/abc-darwin-system/../abc-darwin-system/activate", me),
       "activation path must not contain relative components"},
      {activation_request(store + "/abc-darwin-system/sub/activate", me),
       "activation path must be directly under a nix store item"},
      {activation_request(store + "/evil-darwin-system/activate", me),
       "activation path " + store + "/evil-darwin-system/activate resolves to " + (tmp / "outside/activate").string() +
           ", which is not an activate file directly under a nix store item"},
      {activation_request(store + "/linked-darwin-system/activate", me),
       "activation path " + store + "/linked-darwin-system/activate resolves to " + (tmp / "outside/activate").string() +
           ", which is not an activate file directly under a nix store item"},
      {activation_request(store + "/gone-darwin-system/activate", me),
       "failed to resolve activation path " + store + "/gone-darwin-system/activate"},
      // The system would end the path at the NUL byte.
      {activation_request(store + "/abc-darwin-system" + std::string(1, '\0') + "/activate", me),
       "activation path must not contain a NUL byte"},
      {activation_request(store + "/abc-darwin-system/activate" + std::string(1, '\0'), me),
       "activation path must not contain a NUL byte"},
      {activation_request(store + "/abc-darwin-system/activate", me + 4242),
       "activation peer uid " + std::to_string(me) + " does not match requested uid " + std::to_string(me + 4242)},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(line_of(daemon.probe({"request", r.request})), refusal(r.error)) << r.request;
  }
  EXPECT_EQ(daemon.launchctl_calls(), "");  // nothing ran
  EXPECT_EQ(line_of(daemon.probe({"status"})), kReady);
}

TEST(HelperDaemon, ActivationRunsTheScriptInTheUsersSessionWithOnlyTheAllowedVariables) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  // The script's own environment as it was started, whatever the shell adds.
  const auto script = daemon.add_generation("abc-darwin-system",
                                            "tr '\\0' '\\n' < /proc/$$/environ\n"
                                            "echo to-stderr >&2\n"
                                            "printf done\n");
  // The request names the script through a link outside the store: the
  // client sends the canonical path.
  fs::create_symlink(script, tmp / "current-activate");
  daemon.start();

  const auto account_home = [] {
    const passwd* pw = ::getpwuid(::getuid());
    return std::string(pw->pw_dir);
  }();
  const std::string user = testing::current_user_name();
  const std::string head = "HOME=" + account_home + "\nLOGNAME=" + user +
                           "\nPATH=/run/current-system/sw/bin:/nix/var/nix/profiles/default/bin:/usr/bin:/bin:/usr/sbin:"
                           "/sbin\n";
  const std::string tail = "USER=" + user + "\n";
  struct Case {
    std::string ssh;
    std::string env;
  };
  for (const auto& c : std::vector<Case>{{"/tmp/agent.sock", head + "SSH_AUTH_SOCK=/tmp/agent.sock\n" + tail},
                                         {"", head + tail}}) {
    auto reply = reply_of(daemon.probe({"activate", daemon.store.string(), (tmp / "current-activate").string()}, false,
                                       std::nullopt, {{"SSH_AUTH_SOCK", c.ssh}, {"LEAK", "secret"}}));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.stdout_text, c.env + "to-stderr\ndone");
    EXPECT_EQ(reply.stderr_text, "");
    EXPECT_EQ(reply.error, std::nullopt);
  }
  // launchctl ran the script as the caller, and the profile now points at
  // the generation.
  EXPECT_TRUE(daemon.launchctl_calls().starts_with("asuser " + std::to_string(::getuid()) + " " + script.string() + "\n"))
      << daemon.launchctl_calls();
  EXPECT_EQ(testing::read_file(tmp / "nix-env.args"),
            "-p " + daemon.profile.string() + " --set " + (daemon.store / "abc-darwin-system").string() + "\n");
  EXPECT_NE(testing::read_file(tmp / "nix-env.env").find("PATH=/run/current-system/sw/bin:"), std::string::npos);
}

TEST(HelperDaemon, FailedScriptsAndProfileProblemsComeBackInTheReply) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  daemon.add_generation("fails-darwin-system", "echo partial\necho oops >&2\nexit 3\n");
  daemon.add_generation("signal-darwin-system", "echo before\nkill -KILL $$\n");
  daemon.add_generation("ok-darwin-system", "printf 'no line break'\n");
  testing::write_script(daemon.bin, "failing-nix-env", "echo '  profile locked ' >&2\nexit 1\n");
  daemon.config["nixEnv"] = {(tmp / "missing" / "nix-env").string(), (daemon.bin / "failing-nix-env").string()};
  daemon.start();

  const auto activate = [&](const std::string& item) {
    return reply_of(daemon.probe({"activate", daemon.store.string(), (daemon.store / item / "activate").string()}));
  };
  EXPECT_EQ(activate("fails-darwin-system"), (protocol::HelperResponse{false, 3, "partial\noops\n", "", std::nullopt}));
  EXPECT_EQ(activate("signal-darwin-system"), (protocol::HelperResponse{false, -1, "before\n", "", std::nullopt}));
  EXPECT_EQ(activate("ok-darwin-system"),
            (protocol::HelperResponse{true, 0,
                                      "no line break\nravlin-helper: warning: failed to update system profile: "
                                      "nix-env --set failed: profile locked",
                                      "", std::nullopt}));
}

TEST(HelperDaemon, StartUpClearsLeftoversAndReportsWhatItCannotDo) {
  {
    TempDir tmp("ravlin-helper");
    HelperDaemon daemon(tmp);
    testing::write_file(daemon.sudoers, "user ALL=(root) NOPASSWD: ALL\n");
    fs::create_directories(daemon.socket.parent_path());
    fs::create_symlink(tmp / "nowhere", daemon.socket);  // a dangling link where the socket goes
    daemon.start();
    EXPECT_FALSE(fs::exists(daemon.sudoers));
    EXPECT_EQ(line_of(daemon.probe({"status"})), kReady);
    EXPECT_EQ(daemon.log(), "");
  }
  {
    // A legacy rule that cannot be removed is reported; the daemon serves.
    TempDir tmp("ravlin-helper");
    HelperDaemon daemon(tmp);
    testing::write_file(daemon.sudoers / "inside", "x");
    daemon.start();
    EXPECT_EQ(line_of(daemon.probe({"status"})), kReady);
    EXPECT_EQ(daemon.log(), "ravlin-helper: SECURITY: failed to remove legacy sudoers rule " + daemon.sudoers.string() +
                                ": Directory not empty (os error 39)\n");
  }
  {
    // No folder for the socket: start-up fails.
    TempDir tmp("ravlin-helper");
    HelperDaemon daemon(tmp);
    testing::write_file(tmp / "run", "a file");
    testing::install_test_build("ravlin-helper-test", daemon.helper, daemon.config);
    const auto out = testing::run_program(daemon.helper, {}, testing::base_environment(tmp.path()));
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.stderr_text, "ravlin-helper failed: failed to create " + (tmp / "run/ravlin").string() +
                                   ": Not a directory (os error 20)\n");
  }
}

// The reply a hostile client's child read, and the two process ids it
// printed first: its own and that of the process that connected.
struct HandedOff {
  std::string writer, connector, reply;
};

HandedOff handed_off(const process::Output& out) {
  HandedOff h;
  const auto nl = out.stdout_text.find('\n');
  const std::string ids = out.stdout_text.substr(0, nl);
  h.writer = ids.substr(0, ids.find(' '));
  h.connector = ids.substr(ids.find(' ') + 1);
  h.reply = nl == std::string::npos ? "" : out.stdout_text.substr(nl + 1);
  if (!h.reply.empty() && h.reply.back() == '\n') h.reply.pop_back();
  return h;
}

// Runs a hostile client while the daemon is stopped, so that the daemon
// looks at the process that connected only once that process runs the
// installed client, as a daemon that is slow to look would.
process::Output hostile_while_paused(const HelperDaemon& daemon, const std::string& mode, const std::string& request) {
  daemon.pause();
  testing::BackgroundProgram hostile(RAVLIN_HOSTILE_CLIENT,
                                     {mode, daemon.socket.string(), daemon.installed_ravlin.string(), request},
                                     testing::base_environment(daemon.root));
  const bool running = hostile.wait_for_stderr("client running\n");
  daemon.resume();
  EXPECT_TRUE(running) << mode;
  return hostile.wait();
}

TEST(HelperDaemon, ARequestWrittenByAnotherProcessThanTheOneThatConnectedIsRefused) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  const auto ran = tmp / "ran";
  const auto script = daemon.add_generation("abc-darwin-system", "touch '" + ran.string() + "'\n");
  daemon.start();
  // The process that connected becomes the installed client while another
  // one writes the request once the daemon gives the turn (all of it, or
  // its second half after the connecting process wrote the first).
  struct Case {
    std::string mode;
    std::string error;  // {writer} and {connector} stand for the two processes
  };
  for (const auto& c : std::vector<Case>{
           {"handoff", "unauthorized helper client: the request was written by process {writer}, not by process "
                       "{connector}, which connected"},
           {"split", "unauthorized helper client: the request was written before the helper's greeting"}}) {
    const auto out = hostile_while_paused(daemon, c.mode, activation_request(script.string(), ::getuid()));
    const auto h = handed_off(out);
    ASSERT_NE(h.writer, h.connector) << out.stdout_text << out.stderr_text;
    std::string error = c.error;
    if (const auto at = error.find("{writer}"); at != std::string::npos) error.replace(at, 8, h.writer);
    if (const auto at = error.find("{connector}"); at != std::string::npos) error.replace(at, 11, h.connector);
    EXPECT_EQ(h.reply, refusal(error)) << c.mode;
  }
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(daemon.launchctl_calls(), "");
  EXPECT_EQ(line_of(daemon.probe({"activate", daemon.store.string(), script.string()})).find(R"("ok":true)"), 1u);
  EXPECT_TRUE(fs::exists(ran));
}

TEST(HelperDaemon, ARequestWrittenBeforeTheConnectingProcessBecameTheClientIsRefused) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  const auto ran = tmp / "ran";
  const auto script = daemon.add_generation("abc-darwin-system", "touch '" + ran.string() + "'\n");
  daemon.start();
  // The process that connected writes the whole request, then runs the
  // installed client under the same process id; its child reads the reply.
  const std::string request = activation_request(script.string(), ::getuid());
  const auto paused = handed_off(hostile_while_paused(daemon, "race", request));
  EXPECT_EQ(paused.reply, refusal("unauthorized helper client: the request was written before the helper's greeting"));
  EXPECT_NE(daemon.log().find("ravlin-helper: refused: unauthorized helper client: the request was written before "
                              "the helper's greeting\n"),
            std::string::npos)
      << daemon.log();
  // And while the daemon runs: whenever it looks, the caller is refused.
  const std::string refused = refusal("unauthorized helper client");
  for (int i = 0; i < 200; ++i) {
    const auto out = testing::run_program(
        RAVLIN_HOSTILE_CLIENT, {"race", daemon.socket.string(), daemon.installed_ravlin.string(), request},
        testing::base_environment(tmp.path()));
    const auto h = handed_off(out);
    ASSERT_TRUE(h.reply.starts_with(refused.substr(0, refused.size() - 2))) << i << ": " << out.stdout_text;
    ASSERT_FALSE(fs::exists(ran)) << i << ": " << out.stdout_text;
  }
  EXPECT_EQ(daemon.launchctl_calls(), "");
  EXPECT_EQ(line_of(daemon.probe({"activate", daemon.store.string(), script.string()})).find(R"("ok":true)"), 1u);
  EXPECT_TRUE(fs::exists(ran));
}

TEST(HelperDaemon, AnInstalledClientWithCodeInjectedAtLoadTimeOrUnderADebuggerIsRefused) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  daemon.start();
  const std::string client = daemon.installed_ravlin.string();
  struct Case {
    std::string variable, value;
    bool refused;
  };
  std::vector<Case> cases = {{"LD_PRELOAD", (tmp / "inject.so").string(), true},
                             {"LD_LIBRARY_PATH", (tmp / "libs").string(), true},
                             {"DYLD_INSERT_LIBRARIES", (tmp / "inject.dylib").string(), true},
                             {"GCONV_PATH", (tmp / "gconv").string(), true},  // iconv loads its modules from there
                             {"LD_PRELOAD", "", false},  // names nothing to load
                             {"LD_BIND_NOW", "1", false}};
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer's runtime cannot load beside an audit library
  cases.push_back({"LD_AUDIT", (tmp / "audit.so").string(), true});
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(line_of(daemon.probe({"status"}, false, std::nullopt, {{c.variable, c.value}})),
              c.refused ? refusal("unauthorized helper client: " + client + " was started with " + c.variable + " set")
                        : std::string(kReady))
        << c.variable << "=" << c.value;
  }
  auto env = testing::base_environment(tmp.path());
  env["ASAN_OPTIONS"] = "detect_leaks=0";  // in sanitizer builds: no leak check runs under a debugger
  const auto traced =
      testing::run_program(RAVLIN_HOSTILE_CLIENT, {"traced", client, "status", daemon.socket.string()}, env);
  const auto reply = reply_of(traced);
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.error.value_or("").starts_with("unauthorized helper client: " + client +
                                                   " is being traced by process "))
      << traced.stdout_text;
  EXPECT_EQ(line_of(daemon.probe({"status"})), kReady);
}

TEST(HelperDaemon, OnlyAnAdministratorAtTheConsoleIsServed) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  const auto ran = tmp / "ran";
  const auto script = daemon.add_generation("abc-darwin-system", "touch '" + ran.string() + "'\n");
  // The superuser is always an administrator: as root, the caller is the
  // user nobody; otherwise the test's own user.
  const bool as_nobody = testing::running_as_root();
  const std::string uid = std::to_string(as_nobody ? testing::kNobody : ::getuid());
  const std::string outsiders = as_nobody ? "root" : "ravlin-no-such-group";  // a group the caller is not in
  daemon.config["consoleUser"] = as_nobody ? "nobody" : testing::current_user_name();
  daemon.config["adminGroup"] = outsiders;
  daemon.start();
  const std::string refused = refusal("unauthorized helper client: uid " + uid + " is not an administrator");
  EXPECT_EQ(line_of(daemon.probe({"status"}, as_nobody)), refused);
  EXPECT_EQ(line_of(daemon.probe({"activate", daemon.store.string(), script.string()}, as_nobody)), refused);
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(daemon.launchctl_calls(), "");
  EXPECT_NE(daemon.log().find("ravlin-helper: refused: unauthorized helper client: uid " + uid +
                              " is not an administrator (not a member of the group " + outsiders + ")\n"),
            std::string::npos)
      << daemon.log();

  daemon.stop();
  daemon.config["adminGroup"] = as_nobody ? "nogroup" : testing::current_group_name();  // the caller's own group
  daemon.start();
  EXPECT_EQ(line_of(daemon.probe({"status"}, as_nobody)), kReady);
  EXPECT_EQ(reply_of(daemon.probe({"activate", daemon.store.string(), script.string()}, as_nobody)).ok, true);
  EXPECT_TRUE(fs::exists(ran));
}

TEST(HelperDaemon, AClientBelowAFolderSomeoneElseMayWriteToIsRefused) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  daemon.start();
  const std::string client = daemon.installed_ravlin.string();
  struct Case {
    fs::path folder;
    mode_t mode;
    std::optional<unsigned> owner;
    std::string problem;
  };
  std::vector<Case> cases = {
      {daemon.app_dir, 0777, std::nullopt, "is writable by others"},
      {daemon.app_dir.parent_path(), 0775, std::nullopt, "is writable by its group"},
      {tmp.path(), 0757, std::nullopt, "is writable by others"},  // the last folder checked
  };
  // A root-owned program linked into a folder another user owns.
  if (testing::running_as_root()) cases.push_back({daemon.app_dir, 0755, testing::kNobody, "is owned by uid 65534"});
  for (const auto& c : cases) {
    struct stat before {};
    ASSERT_EQ(::stat(c.folder.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    if (c.owner) {
      ASSERT_EQ(::chown(c.folder.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(line_of(daemon.probe({"status"})), refusal("unauthorized helper client: " + client)) << c.folder;
    EXPECT_NE(daemon.log().find("ravlin-helper: refused: unauthorized helper client: " + client + " (" +
                                c.folder.string() + " " + c.problem + ")\n"),
              std::string::npos)
        << daemon.log();
    ASSERT_EQ(::chmod(c.folder.c_str(), before.st_mode & 07777), 0);
    if (c.owner) {
      ASSERT_EQ(::chown(c.folder.c_str(), before.st_uid, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(line_of(daemon.probe({"status"})), kReady) << c.folder;
  }
}

TEST(HelperDaemon, AStoreItemWhoseNameHoldsAnEqualsSignRunsItsOwnScriptAndReportsItsStatus) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  daemon.add_generation("abc=x-darwin-system", "echo ran\n");
  daemon.add_generation("bad=x-darwin-system", "echo failing\nexit 3\n");
  daemon.start();
  struct Case {
    std::string item;
    protocol::HelperResponse reply;
    bool profile_switched;
  };
  for (const auto& c : std::vector<Case>{{"abc=x-darwin-system", {true, 0, "ran\n", "", std::nullopt}, true},
                                         {"bad=x-darwin-system", {false, 3, "failing\n", "", std::nullopt}, false}}) {
    fs::remove(tmp / "nix-env.args");
    EXPECT_EQ(line_of(daemon.probe({"activate", daemon.store.string(), (daemon.store / c.item / "activate").string()})),
              wire::to_text(c.reply));
    EXPECT_EQ(fs::exists(tmp / "nix-env.args"), c.profile_switched) << c.item;
    if (c.profile_switched) {
      EXPECT_EQ(testing::read_file(tmp / "nix-env.args"),
                "-p " + daemon.profile.string() + " --set " + (daemon.store / c.item).string() + "\n");
    }
  }
}

TEST(HelperDaemon, IdleConnectionsNeverKeepAStatusProbeWaiting) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  daemon.config["requestTimeLimitMs"] = 10'000;  // as installed
  daemon.start();
  // The installed client, each connection given its turn and never used.
  testing::BackgroundProgram idle(daemon.installed_ravlin, {"idle", daemon.socket.string(), "1000"},
                                  testing::base_environment(tmp.path()));
  ASSERT_TRUE(idle.wait_for_stderr("holding 1000 connections\n"));
  // Within the time a status probe waits for its answer.
  EXPECT_EQ(line_of(daemon.probe({"status", std::to_string(protocol::kStatusReadTimeoutSeconds)})), kReady);
  // Those dropped to make room are not each written to the log.
  const std::string log = daemon.log();
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 21) << log;
  EXPECT_NE(log.find("ravlin-helper: connection dropped to make room for another (at most 64 wait for their requests)\n"),
            std::string::npos)
      << log;
}

TEST(HelperDaemon, StatusProbesAreAnsweredWhileAnActivationRunsAndActivationsTakeTurns) {
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  const auto started = tmp / "started";
  const auto release = tmp / "release";
  const auto order = tmp / "order";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  daemon.add_generation("first-darwin-system", "echo first-start >> '" + order.string() + "'\n"
                                               "echo > '" + started.string() + "'\n"
                                               "read x < '" + release.string() + "'\n"
                                               "echo first-end >> '" + order.string() + "'\n");
  daemon.add_generation("second-darwin-system", "echo second-start >> '" + order.string() + "'\n"
                                                "echo second-end >> '" + order.string() + "'\n");
  daemon.start();
  const auto activate = [&](const std::string& item) {
    return reply_of(daemon.probe({"activate", daemon.store.string(), (daemon.store / item / "activate").string()}));
  };
  auto first = std::async(std::launch::async, [&] { return activate("first-darwin-system"); });
  {
    std::ifstream wait_for_start(started);  // opens once the first script is running
    std::string line;
    std::getline(wait_for_start, line);
  }
  auto second = std::async(std::launch::async, [&] { return activate("second-darwin-system"); });
  EXPECT_EQ(line_of(daemon.probe({"status", std::to_string(protocol::kStatusReadTimeoutSeconds)})), kReady);
  {
    std::ofstream go(release);
    go << "go\n";
  }
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  EXPECT_EQ(testing::read_file(order), "first-start\nfirst-end\nsecond-start\nsecond-end\n");
}

}  // namespace
}  // namespace ravlin::privileged_helper
