// The real root helper daemon serving the real client code over its socket.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>

#include "helper/daemon_fixture.hpp"
#include "privileged_helper/protocol.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_build.hpp"
#include "testing/wait.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper {
namespace {

namespace fs = std::filesystem;
using testing::HelperDaemon;
using testing::TempDir;

// The daemon reads what its callers run code from (their memory maps) and
// their /proc entries, which the installed clients keep from everyone but
// root: it serves nobody unless it runs as root, as it does when installed.
#define SKIP_UNLESS_ROOT() \
  if (!testing::running_as_root()) GTEST_SKIP() << "the helper daemon runs as root"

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
  protocol::ActivateStorePathRequest r{
      path, "someone", uid, "/home/someone", ssh.empty() ? std::nullopt : std::optional(ssh), "/ignored"};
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
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  daemon.start();
  EXPECT_EQ(line_of(daemon.probe({"status"})), kReady);

  // Any other program is refused as soon as it connects, before it has
  // written anything.
  {
    RawConnection conn(daemon.socket);
    ASSERT_TRUE(conn.connected());
    EXPECT_EQ(conn.read_all(),
              refusal("unauthorized helper client: " + fs::read_symlink("/proc/self/exe").string()) + "\n");
  }

  // The same program elsewhere or under another name, also inside the
  // bundle: refused, naming the executable.
  for (const auto& where :
       {tmp / "elsewhere" / "ravlin", daemon.app_dir / "ravlin-other", daemon.app_dir / "tool" / "ravlin"}) {
    daemon.place_probe(where);
    EXPECT_EQ(line_of(daemon.probe({"status"}, false, where)), refusal("unauthorized helper client: " + where.string()))
        << where;
  }

  // A replacement at the installed path that others may write to.
  fs::remove(daemon.installed_ravlin);
  fs::copy_file(RAVLIN_CLIENT_PROBE, daemon.installed_ravlin);
  ::chmod(daemon.installed_ravlin.c_str(), 0777);
  EXPECT_EQ(line_of(daemon.probe({"status"})),
            refusal("unauthorized helper client: " + daemon.installed_ravlin.string()));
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
  SKIP_UNLESS_ROOT();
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
      EXPECT_EQ(as_nobody,
                "error: failed to connect to " + daemon.socket.string() + ": Permission denied (os error 13)");
    }
  }
}

TEST(HelperDaemon, BadRequestsAreRefusedWithoutHoldingUpTheNextCaller) {
  SKIP_UNLESS_ROOT();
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
      {"unknown op", R"({"op":"reboot"})"
                     "\n"},
      {"activation without its record", R"({"op":"activateStorePath"})"
                                        "\n"},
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
       "activation path " + store + "/linked-darwin-system/activate resolves to " +
           (tmp / "outside/activate").string() + ", which is not an activate file directly under a nix store item"},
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
  SKIP_UNLESS_ROOT();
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
  const std::string head =
      "HOME=" + account_home + "\nLOGNAME=" + user +
      "\nPATH=/run/current-system/sw/bin:/nix/var/nix/profiles/default/bin:/usr/bin:/bin:/usr/sbin:"
      "/sbin\n";
  const std::string tail = "USER=" + user + "\n";
  struct Case {
    std::string ssh;
    std::string env;
  };
  for (const auto& c :
       std::vector<Case>{{"/tmp/agent.sock", head + "SSH_AUTH_SOCK=/tmp/agent.sock\n" + tail}, {"", head + tail}}) {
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
  EXPECT_TRUE(
      daemon.launchctl_calls().starts_with("asuser " + std::to_string(::getuid()) + " " + script.string() + "\n"))
      << daemon.launchctl_calls();
  EXPECT_EQ(testing::read_file(tmp / "nix-env.args"),
            "-p " + daemon.profile.string() + " --set " + (daemon.store / "abc-darwin-system").string() + "\n");
  EXPECT_NE(testing::read_file(tmp / "nix-env.env").find("PATH=/run/current-system/sw/bin:"), std::string::npos);
}

TEST(HelperDaemon, FailedScriptsAndProfileProblemsComeBackInTheReply) {
  SKIP_UNLESS_ROOT();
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
  SKIP_UNLESS_ROOT();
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
  SKIP_UNLESS_ROOT();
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
           {"handoff",
            "unauthorized helper client: the request was written by process {writer}, not by process "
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
  SKIP_UNLESS_ROOT();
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
    const auto out = testing::run_program(RAVLIN_HOSTILE_CLIENT,
                                          {"race", daemon.socket.string(), daemon.installed_ravlin.string(), request},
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
  SKIP_UNLESS_ROOT();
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
                             {"LD_PRELOAD", "", false},                       // names nothing to load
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
  const auto traced = testing::run_program(RAVLIN_HOSTILE_CLIENT, {"traced", client, "status", daemon.socket.string()},
                                           env);
  const auto reply = reply_of(traced);
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(
      reply.error.value_or("").starts_with("unauthorized helper client: " + client + " is being traced by process "))
      << traced.stdout_text;
  EXPECT_EQ(line_of(daemon.probe({"status"})), kReady);
}

TEST(HelperDaemon, OnlyAnAdministratorAtTheConsoleIsServed) {
  SKIP_UNLESS_ROOT();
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
  SKIP_UNLESS_ROOT();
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
      // Its group is not the administrators' (the test user's group).
      {daemon.app_dir.parent_path(), 0775, std::nullopt, "is writable by its group"},
      {tmp.path(), 0757, std::nullopt, "is writable by others"},  // the last folder checked
      // A root-owned program linked into a folder another user owns.
      {daemon.app_dir, 0755, testing::kNobody, "is owned by uid 65534"},
  };
  for (const auto& c : cases) {
    struct stat before {};
    ASSERT_EQ(::stat(c.folder.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner.value_or(before.st_uid), testing::kNobody), 0);
    EXPECT_EQ(line_of(daemon.probe({"status"})), refusal("unauthorized helper client: " + client)) << c.folder;
    EXPECT_NE(daemon.log().find("ravlin-helper: refused: unauthorized helper client: " + client + " (" +
                                c.folder.string() + " " + c.problem + ")\n"),
              std::string::npos)
        << daemon.log();
    ASSERT_EQ(::chown(c.folder.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), before.st_mode & 07777), 0);
    EXPECT_EQ(line_of(daemon.probe({"status"})), kReady) << c.folder;
  }
}

TEST(HelperDaemon, AStoreItemWhoseNameHoldsAnEqualsSignRunsItsOwnScriptAndReportsItsStatus) {
  SKIP_UNLESS_ROOT();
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
  SKIP_UNLESS_ROOT();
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
  EXPECT_NE(
      log.find("ravlin-helper: connection dropped to make room for another (at most 64 wait for their requests)\n"),
      std::string::npos)
      << log;
}

TEST(HelperDaemon, StatusProbesAreAnsweredWhileAnActivationRunsAndActivationsTakeTurns) {
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  const auto started = tmp / "started";
  const auto release = tmp / "release";
  const auto order = tmp / "order";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  daemon.add_generation("first-darwin-system", "echo first-start >> '" + order.string() +
                                                   "'\n"
                                                   "echo > '" +
                                                   started.string() +
                                                   "'\n"
                                                   "read x < '" +
                                                   release.string() +
                                                   "'\n"
                                                   "echo first-end >> '" +
                                                   order.string() + "'\n");
  daemon.add_generation("second-darwin-system", "echo second-start >> '" + order.string() +
                                                    "'\n"
                                                    "echo second-end >> '" +
                                                    order.string() + "'\n");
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

// A daemon whose console user is nobody, an administrator there (its own
// group is the administrators'), for attacks of an account of its own.
void serve_nobody(HelperDaemon& daemon) {
  daemon.config["consoleUser"] = "nobody";
  daemon.config["adminGroup"] = "nogroup";
}

// A copy of the intruder's library at `path` with that owner, group and mode.
void place_library(const fs::path& path, uid_t owner, gid_t group, mode_t mode) {
  fs::create_directories(path.parent_path());
  fs::copy_file(RAVLIN_INTRUDER, path, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void own_folder(const fs::path& folder, uid_t owner, mode_t mode) {
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

TEST(HelperDaemon, AClientRunningCodeFromAFileAnotherUserControlsIsRefusedWhateverItsEnvironmentSaysNow) {
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  serve_nobody(daemon);
  const auto ran = tmp / "ran";
  const auto script = daemon.add_generation("abc-darwin-system", "touch '" + ran.string() + "'\n");
  daemon.start();
  const std::string client = daemon.installed_ravlin.string();
  // The library renames LD_PRELOAD in the client's own environment as it
  // loads, so that /proc/<pid>/environ no longer shows it.
  struct Case {
    fs::path library;
    std::string problem;  // empty: served
  };
  const fs::path attacker = tmp / "attacker";
  const fs::path system_lib = tmp / "lib";
  own_folder(attacker, testing::kNobody, 0755);
  own_folder(system_lib, 0, 0755);
  place_library(attacker / "own.so", testing::kNobody, testing::kNobody, 0755);
  place_library(attacker / "roots.so", 0, 0, 0755);
  place_library(system_lib / "writable.so", 0, testing::kNobody, 0775);
  place_library(system_lib / "installed.so", 0, 0, 0755);
  // A file system whose owners the kernel does not trust for set-user-id
  // programs may show any owner: a user's FUSE mount (always nosuid) says
  // root owns what the user put there. A tmpfs mounted so plays one.
  const fs::path mounted = tmp / "mnt";
  fs::create_directories(mounted);
  ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> unmount(
      &mounted, [](const fs::path* p) { ::umount2(p->c_str(), MNT_DETACH); });
  place_library(mounted / "claims-root.so", 0, 0, 0755);
  const std::vector<Case> cases = {
      {mounted / "claims-root.so", (mounted / "claims-root.so").string() + " lies on a file system mounted nosuid"},
      {attacker / "own.so", (attacker / "own.so").string() + " is owned by uid 65534"},
      // Root's file, but in a folder the attacker may put another in.
      {attacker / "roots.so", attacker.string() + " is owned by uid 65534"},
      {system_lib / "writable.so", (system_lib / "writable.so").string() + " is writable by its group"},
      // What root installed is no one else's code.
      {system_lib / "installed.so", ""},
  };
  for (const auto& c : cases) {
    // (A sanitizer's runtime would refuse to come after a preloaded library.)
    const auto out = daemon.probe({"activate", daemon.store.string(), script.string()}, true, std::nullopt,
                                  {{"LD_PRELOAD", c.library.string()}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    if (c.problem.empty()) {
      EXPECT_EQ(line_of(out).find(R"("ok":true)"), 1u) << out.stdout_text << out.stderr_text;
      EXPECT_TRUE(fs::exists(ran));
      continue;
    }
    EXPECT_EQ(line_of(out), refusal("unauthorized helper client: " + client + " runs code from " + c.library.string()))
        << c.library << out.stderr_text;
    EXPECT_NE(daemon.log().find("ravlin-helper: refused: unauthorized helper client: " + client + " runs code from " +
                                c.library.string() + " (" + c.problem + ")\n"),
              std::string::npos)
        << daemon.log();
    EXPECT_FALSE(fs::exists(ran)) << c.library;
  }
}

TEST(HelperDaemon, AClientWithAViewOfTheFilesOfItsOwnIsRefused) {
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  const auto ran = tmp / "ran";
  const auto script = daemon.add_generation("abc-darwin-system", "touch '" + ran.string() + "'\n");
  const std::string client = daemon.installed_ravlin.string();
  // The attacker's overlay on /etc: its upper layer holds an ld.so.preload
  // naming the attacker's library. Inside the new namespaces the installed
  // client then runs, at its own path, from its own file, owned by root,
  // with a clean environment and no tracer.
  const fs::path attacker = tmp / "attacker";
  own_folder(attacker, testing::kNobody, 0755);
  own_folder(attacker / "upper", testing::kNobody, 0755);
  own_folder(attacker / "work", testing::kNobody, 0755);
  place_library(attacker / "evil.so", testing::kNobody, testing::kNobody, 0755);
  testing::write_file(attacker / "upper" / "ld.so.preload", (attacker / "evil.so").string() + "\n");
  ASSERT_EQ(::chown((attacker / "upper" / "ld.so.preload").c_str(), testing::kNobody, testing::kNobody), 0);
  // The request names the user outside the namespaces (inside, the
  // attacker is root).
  const auto run_client = [&](unsigned uid) {
    return "exec /usr/bin/env -i PATH=/usr/bin:/bin ASAN_OPTIONS=verify_asan_link_order=0 '" + client + "' request '" +
           daemon.socket.string() + "' '" + activation_request(script.string(), uid) + "'";
  };
  struct Case {
    std::string who;
    std::vector<std::string> unshare;
    std::string inside;
    std::string namespace_name;
  };
  const std::vector<Case> cases = {
      {"nobody",
       {"-Urm"},
       "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (attacker / "upper").string() +
           ",workdir=" + (attacker / "work").string() + " /etc && " + run_client(testing::kNobody),
       "user"},
      // Root needs no user namespace for a mount namespace of its own.
      {"root", {"-m"}, run_client(0), "mount"},
  };
  for (const auto& c : cases) {
    daemon.stop();
    daemon.config["consoleUser"] = c.who;
    daemon.config["adminGroup"] = c.who == "root" ? "root" : "nogroup";
    daemon.start();
    std::vector<std::string> args = c.unshare;
    args.insert(args.end(), {"/bin/sh", "-c", c.inside});
    const auto env = testing::base_environment(tmp.path());
    const auto run = c.who == "root" ? testing::Invocation{"/usr/bin/unshare", args, env}
                                     : testing::as_nobody("/usr/bin/unshare", args, env);
    const auto out = testing::run_program(run.program, run.args, run.env);
    EXPECT_EQ(line_of(out),
              refusal("unauthorized helper client: " + client + " runs in another " + c.namespace_name + " namespace"))
        << c.who << ": " << out.stderr_text;
    EXPECT_FALSE(fs::exists(ran)) << c.who;
  }
  EXPECT_EQ(daemon.launchctl_calls(), "");
}

TEST(HelperDaemon, ARequestWrittenUnderTheProcessIdOfAClientThatEndedIsRefused) {
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  serve_nobody(daemon);
  const auto ran = tmp / "ran";
  const auto script = daemon.add_generation("abc-darwin-system", "touch '" + ran.string() + "'\n");
  // With process descriptors, and as on kernels that have none (the
  // process's start time).
  for (const bool descriptors : {true, false}) {
    daemon.stop();
    daemon.config["processDescriptors"] = descriptors;
    daemon.start();
    daemon.pause();
    testing::BackgroundProgram hostile(
        RAVLIN_HOSTILE_CLIENT,
        {"reuse", daemon.socket.string(), daemon.installed_ravlin.string(),
         activation_request(script.string(), testing::kNobody), std::to_string(testing::kNobody)},
        testing::base_environment(tmp.path()));
    const bool running = hostile.wait_for_stderr("client running\n");
    daemon.resume();
    ASSERT_TRUE(running) << descriptors;
    const auto out = hostile.wait();
    const auto h = handed_off(out);
    // The writer has the process id of the client the daemon looked at.
    ASSERT_EQ(h.writer, h.connector) << out.stdout_text << out.stderr_text;
    EXPECT_EQ(h.reply, refusal("unauthorized helper client: the request was written by another process with the id "
                               "of process " +
                               h.connector + ", which connected"))
        << descriptors;
    EXPECT_FALSE(fs::exists(ran)) << descriptors;
  }
  EXPECT_EQ(daemon.launchctl_calls(), "");
}

TEST(HelperDaemon, AClientThatEndedWhileItsActivationWaitedIsNotServed) {
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  const auto started = tmp / "started";
  const auto release = tmp / "release";
  const auto second_ran = tmp / "second-ran";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  daemon.add_generation("first-darwin-system",
                        "echo > '" + started.string() + "'\nread x < '" + release.string() + "'\n");
  daemon.add_generation("second-darwin-system", "touch '" + second_ran.string() + "'\n");
  daemon.start();
  const auto activation = [&](const std::string& item) {
    const auto run = daemon.probe_invocation(
        {"activate", daemon.store.string(), (daemon.store / item / "activate").string()});
    return std::make_unique<testing::BackgroundProgram>(run.program, run.args, run.env);
  };
  auto first = activation("first-darwin-system");
  {
    std::ifstream wait_for_start(started);  // opens once the first script is running
    std::string line;
    std::getline(wait_for_start, line);
  }
  // The second client writes its request and waits for the reply; it ends
  // before its turn comes.
  auto second = activation("second-darwin-system");
  ASSERT_TRUE(testing::wait_until_process_blocked(second->pid(), [](const testing::SystemCall& call) {
    return call.number == SYS_recvfrom && call.args[2] == 8192;
  }));
  second->signal(SIGKILL);
  ASSERT_TRUE(testing::wait_for_exit(second->pid()));
  {
    std::ofstream go(release);
    go << "go\n";
  }
  EXPECT_TRUE(reply_of(first->wait()).ok);
  // Whatever the daemon answered the second client, it found nobody to read it.
  ASSERT_TRUE(testing::wait_for_change({tmp.path()}, [&] {
    return daemon.log().find("ravlin-helper: request failed: Broken pipe") != std::string::npos;
  })) << daemon.log();
  EXPECT_FALSE(fs::exists(second_ran));
  EXPECT_NE(daemon.log().find("ravlin-helper: refused: unauthorized helper client"), std::string::npos) << daemon.log();
  EXPECT_EQ(daemon.launchctl_calls().find("second-darwin-system"), std::string::npos) << daemon.launchctl_calls();
}

TEST(HelperDaemon, AClientOtherProcessesOfItsUserCouldDebugIsRefused) {
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  serve_nobody(daemon);
  daemon.start();
  const std::string client = daemon.installed_ravlin.string();
  EXPECT_EQ(line_of(daemon.probe({"dumpable-status"}, true)),
            refusal("unauthorized helper client: " + client + " lets other processes of its user attach to it"));
  EXPECT_EQ(line_of(daemon.probe({"status"}, true)), kReady);
}

TEST(HelperDaemon, ADebuggerOfTheSameUserCannotLoadCodeIntoARunningClient) {
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  serve_nobody(daemon);
  const auto ran = tmp / "ran";
  const auto script = daemon.add_generation("abc-darwin-system", "touch '" + ran.string() + "'\n");
  daemon.start();
  const fs::path attacker = tmp / "attacker";
  own_folder(attacker, testing::kNobody, 0755);
  place_library(attacker / "evil.so", testing::kNobody, testing::kNobody, 0755);
  const auto reply_file = attacker / "reply";
  // A long-lived client (as the desktop application is), and code that, once
  // loaded into it, waits for the debugger to leave and asks the helper.
  const auto env = testing::base_environment(tmp.path());
  const auto waiting = testing::as_nobody(
      daemon.installed_ravlin, {"wait"}, env,
      {{"RAVLIN_INTRUDER_SOCKET", daemon.socket.string()},
       {"RAVLIN_INTRUDER_REQUEST", activation_request(script.string(), testing::kNobody)},
       {"RAVLIN_INTRUDER_REPLY", reply_file.string()}});
  testing::BackgroundProgram running(waiting.program, waiting.args, waiting.env);
  ASSERT_TRUE(running.wait_for_stderr("waiting\n"));
  auto gdb_env = env;
  gdb_env["HOME"] = attacker.string();
  const auto gdb = testing::as_nobody(
      "/usr/bin/gdb",
      {"-nx", "-batch", "-p", std::to_string(running.pid()), "-ex",
       "call (void*)dlopen(\"" + (attacker / "evil.so").string() + "\", 2)", "-ex", "detach"},
      gdb_env);
  const auto out = testing::run_program(gdb.program, gdb.args, gdb.env);
  const std::string said = out.stdout_text + out.stderr_text;
  const bool attached = said.find("ptrace: Operation not permitted.") == std::string::npos;
  // Had it got in, its request would have an answer by now or soon.
  if (attached) testing::wait_for_path(reply_file, std::chrono::seconds(30));
  EXPECT_FALSE(attached) << said;
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(daemon.launchctl_calls(), "");
}

TEST(HelperDaemon, AStatusProbeGivesUpWithinItsTimeWhenTheDaemonNeverLooksAtIt) {
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  daemon.start();
  // Listening, never accepting: the probe gets no greeting either.
  daemon.pause();
  const auto run = daemon.probe_invocation({"status", std::to_string(protocol::kStatusReadTimeoutSeconds)});
  testing::BackgroundProgram probe(run.program, run.args, run.env);
  const auto out = probe.wait(std::chrono::seconds(10));
  daemon.resume();
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.stdout_text, "error: Resource temporarily unavailable (os error 11)\n");
  EXPECT_EQ(line_of(daemon.probe({"status"})), kReady);
}

TEST(HelperDaemon, AStatusProbeNeverWaitsBehindQueuedActivations) {
  SKIP_UNLESS_ROOT();
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  const auto started = tmp / "started";
  const auto release = tmp / "release";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // The first activation holds the queue until the test lets it go.
  daemon.add_generation("slow-darwin-system", "if mkdir '" + (tmp / "first").string() +
                                                  "' 2>/dev/null; then\n"
                                                  "  echo > '" +
                                                  started.string() +
                                                  "'\n"
                                                  "  read x < '" +
                                                  release.string() +
                                                  "'\n"
                                                  "fi\n"
                                                  "echo done\n");
  daemon.start();
  const auto run = daemon.probe_invocation(
      {"activate", daemon.store.string(), (daemon.store / "slow-darwin-system" / "activate").string()});
  std::vector<std::unique_ptr<testing::BackgroundProgram>> activations;
  activations.push_back(std::make_unique<testing::BackgroundProgram>(run.program, run.args, run.env));
  {
    std::ifstream wait_for_start(started);
    std::string line;
    std::getline(wait_for_start, line);
  }
  for (int i = 1; i < 80; ++i)
    activations.push_back(std::make_unique<testing::BackgroundProgram>(run.program, run.args, run.env));
  // Every one has written its request and waits for its reply.
  for (const auto& a : activations) {
    ASSERT_TRUE(testing::wait_until_process_blocked(
        a->pid(), [](const testing::SystemCall& call) { return call.number == SYS_recvfrom && call.args[2] == 8192; }));
  }
  EXPECT_EQ(line_of(daemon.probe({"status", std::to_string(protocol::kStatusReadTimeoutSeconds)})), kReady);
  {
    std::ofstream go(release);
    go << "go\n";
  }
  for (auto& a : activations) EXPECT_TRUE(reply_of(a->wait()).ok);
}

TEST(HelperDaemon, ClientsBelowAFolderTreeShapedLikeAMacsAreServedAndAnyOtherWriterIsRefused) {
  SKIP_UNLESS_ROOT();
  // /Applications is root:admin 0775, the bundle's folders root:wheel 0755.
  // The administrators are the group "staff" here (the daemon serves root
  // whatever its groups); "users" is any other group.
  const auto gid_of = [](const char* name) -> std::optional<gid_t> {
    const group* g = ::getgrnam(name);
    return g != nullptr ? std::optional<gid_t>(g->gr_gid) : std::nullopt;
  };
  const auto admins = gid_of("staff");
  const auto others = gid_of("users");
  ASSERT_TRUE(admins && others);
  const gid_t admin_gid = *admins;
  const gid_t other_gid = *others;
  TempDir tmp("ravlin-helper");
  HelperDaemon daemon(tmp);
  // A copy, so that its owner and mode are the test's to change.
  fs::remove(daemon.installed_ravlin);
  fs::copy_file(RAVLIN_CLIENT_PROBE, daemon.installed_ravlin);
  daemon.config["adminGroup"] = "staff";
  daemon.start();
  const fs::path applications = tmp / "Applications";
  const fs::path bundle = applications / "ravlin.app";
  const std::string client = daemon.installed_ravlin.string();
  struct Node {
    fs::path path;
    gid_t group;
    mode_t mode;
  };
  const std::vector<Node> mac = {{applications, admin_gid, 0775},
                                 {bundle, 0, 0755},
                                 {bundle / "Contents", 0, 0755},
                                 {daemon.app_dir, 0, 0755},
                                 {daemon.installed_ravlin, 0, 0755}};
  struct Case {
    std::string name;
    std::vector<Node> changes;  // on the Mac's tree
    std::string problem;        // empty: served
  };
  const std::vector<Case> cases = {
      {"as on a Mac", {}, ""},
      {"administrators may write deeper too", {{daemon.app_dir, admin_gid, 0775}}, ""},
      {"another group", {{applications, other_gid, 0775}}, applications.string() + " is writable by its group"},
      {"everyone", {{applications, admin_gid, 0777}}, applications.string() + " is writable by others"},
      {"everyone, sticky", {{applications, admin_gid, 01777}}, applications.string() + " is writable by others"},
      // The client's own file stays writable by its owner only.
      {"the file itself", {{daemon.installed_ravlin, admin_gid, 0775}}, "file"},
  };
  for (const auto& c : cases) {
    std::vector<Node> tree = mac;
    for (const auto& change : c.changes)
      for (auto& node : tree)
        if (node.path == change.path) node = change;
    for (const auto& node : tree) {
      ASSERT_EQ(::chown(node.path.c_str(), 0, node.group), 0);
      ASSERT_EQ(::chmod(node.path.c_str(), node.mode), 0);
    }
    const auto reply = line_of(daemon.probe({"status"}));
    if (c.problem.empty()) {
      EXPECT_EQ(reply, kReady) << c.name << "\n" << daemon.log();
    } else {
      EXPECT_EQ(reply, refusal("unauthorized helper client: " + client)) << c.name;
      if (c.problem != "file") {
        EXPECT_NE(daemon.log().find("ravlin-helper: refused: unauthorized helper client: " + client + " (" + c.problem +
                                    ")\n"),
                  std::string::npos)
            << c.name << "\n"
            << daemon.log();
      }
    }
  }
}

}  // namespace
}  // namespace ravlin::privileged_helper
