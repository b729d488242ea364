// The root helper daemon: one socket, one connection at a time. It runs as
// root and acts for another process, so every caller is identified by the
// kernel before anything is done for it, every request is bounded in size
// and time, and an activation path must lead, links resolved, to the
// `activate` file of a store item.

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/peer.hpp"
#include "privileged_helper/helper_runtime.hpp"
#include "privileged_helper/installed_clients.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper::helper_runtime {

namespace {

using protocol::HelperRequest;
using protocol::HelperResponse;

// launchd collects the daemon's standard error; a failed write has nowhere
// else to go.
void say(std::string_view line) { (void)utils::write_all(STDERR_FILENO, fmt::format("ravlin-helper: {}\n", line)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

HelperResponse error_reply(std::string message) { return HelperResponse{false, -1, "", "", std::move(message)}; }

std::optional<uid_t> uid_of(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_uid;
}

// The console user's name; "root" when nobody is at the console or the
// probe fails.
std::string console_user_name(const DaemonConfig& config) {
  if (!config.console_user) return "root";
  auto name = config.console_user();
  if (!name || name->empty()) return "root";
  return *name;
}

// One request line: up to the first "\n" or the end of the stream, within
// the time and size limits.
Result<std::string> read_request_line(int fd, const DaemonConfig& config) {
  const auto deadline = std::chrono::steady_clock::now() + config.request_time_limit;
  std::string line;
  char buffer[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no complete request within {} ms", config.request_time_limit.count());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (ready == 0) continue;  // the deadline check above ends it
    const std::size_t room = config.request_size_limit + 1 - line.size();
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, room), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return line;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (const auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl));
      if (line.size() > config.request_size_limit) break;
      return line;
    }
    line.append(chunk);
    if (line.size() > config.request_size_limit) break;
  }
  return fail("request is larger than {} bytes", config.request_size_limit);
}

Result<void> write_reply(int fd, const HelperResponse& reply) {
  std::string text = wire::to_text(reply);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether the image a peer runs is one of the installed clients: the same
// path, the very file installed there, owned by this daemon's user and
// writable by nobody else.
bool is_installed_client(const platform::ProcessImage& image, const DaemonConfig& config) {
  if ((image.mode & (S_IWGRP | S_IWOTH)) != 0 || image.owner != ::geteuid()) return false;
  for (const auto& client : config.clients) {
    if (image.path.string() != client.string()) continue;
    struct stat st {};
    if (::stat(client.c_str(), &st) == 0 && st.st_dev == image.device && st.st_ino == image.inode) return true;
  }
  return false;
}

// The refusal for a peer the daemon does not serve, or nothing. `uid` gets
// the peer's user id.
std::optional<std::string> refuse_peer(int fd, const DaemonConfig& config, uid_t& uid) {
  auto peer = platform::peer_uid(fd);
  if (!peer) return "failed to read peer credentials";
  uid = *peer;
  auto pid = platform::peer_pid(fd);
  if (!pid) return "unauthorized helper client";
  auto image = platform::process_image(*pid);
  if (!image) return "unauthorized helper client";
  if (!is_installed_client(*image, config))
    return fmt::format("unauthorized helper client: {}", utils::to_valid_utf8(image->path.string()));
  // Only the user at the console may have generations activated; every
  // other account is refused, whatever it runs.
  const std::string console = console_user_name(config);
  const uid_t console_uid = uid_of(console).value_or(0);
  if (uid != console_uid)
    return fmt::format("unauthorized helper client: uid {} is not the console user's", uid);
  return std::nullopt;
}

HelperResponse activate(const protocol::ActivateStorePathRequest& request, uid_t peer_uid,
                        const DaemonConfig& config) {
  if (peer_uid != request.user_id)
    return error_reply(fmt::format("activation peer uid {} does not match requested uid {}", peer_uid, request.user_id));
  auto script = protocol::resolve_activate_path(request.activate_path, config.paths.store);
  if (!script) return error_reply(script.error().message());
  const std::string script_text = script->string();
  auto account = user_account(peer_uid);
  if (!account) return error_reply(account.error().message());
  auto outcome = run_activation_command(
      activation_argv(peer_uid, *account, script_text, request.ssh_auth_sock, config.paths));
  if (!outcome) return error_reply(outcome.error().message());
  std::string output = std::move(outcome->output);
  if (outcome->success()) {
    for (const auto& warning : post_activation_maintenance(script_text, config.paths))
      output += fmt::format("\n{} {}", protocol::kWarningPrefix, warning);
  }
  return HelperResponse{outcome->success(), outcome->exit_code(), std::move(output), "", std::nullopt};
}

void serve(int fd, const DaemonConfig& config) {
  auto line = read_request_line(fd, config);
  if (!line) {
    say(fmt::format("request failed: {}", line.error()));
    return;
  }
  auto request = wire::from_text<HelperRequest>(*line);
  if (!request) {
    say(fmt::format("request failed: {}", request.error()));
    return;
  }
  uid_t uid = 0;
  HelperResponse reply;
  if (auto refusal = refuse_peer(fd, config, uid)) {
    reply = error_reply(std::move(*refusal));
  } else if (std::holds_alternative<HelperRequest::Status>(request->value)) {
    reply = HelperResponse{true, 0, "ravlin helper ready", "", std::nullopt};
  } else {
    reply = activate(std::get<HelperRequest::ActivateStorePath>(request->value).request, uid, config);
  }
  // A caller that stopped reading must not hold the daemon up either.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(config.request_time_limit).count());
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (auto written = write_reply(fd, reply); !written) say(fmt::format("request failed: {}", written.error()));
}

Result<int> listen_on(const std::filesystem::path& socket) {
  const std::string path = socket.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return fail(Error(os_error_text(ENAMETOOLONG)).add_context("failed to bind " + path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error(os_error_text(errno)).add_context("failed to create socket " + path));
  // Born readable by its owner only; opened up to the console user below.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = bound != 0 ? bind_errno : errno;
    ::close(fd);
    return fail(Error(os_error_text(err)).add_context("failed to bind " + path));
  }
  return fd;
}

}  // namespace

DaemonConfig DaemonConfig::installed() {
  DaemonConfig config;
  const std::filesystem::path dir{installed_clients::kAppExecutableDir};
  config.clients = {dir / "ravlin", dir / "ravlin-sync-agent"};
  config.console_user = platform::console_user;
  return config;
}

Result<void> run_daemon(const DaemonConfig& config) {
  std::error_code ec;
  if (!std::filesystem::remove(config.legacy_sudoers, ec) && ec && ec != std::errc::no_such_file_or_directory)
    say(fmt::format("SECURITY: failed to remove legacy sudoers rule {}: {}", config.legacy_sudoers.string(),
                    os_error_text(ec.value())));

  const std::filesystem::path& socket = config.paths.socket;
  std::filesystem::create_directories(socket.parent_path(), ec);
  if (ec) return fail(Error(os_error_text(ec.value())).add_context("failed to create " + socket.parent_path().string()));
  // Whatever is left at the path (a socket of an earlier run, a link) goes.
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0 && ::unlink(socket.c_str()) != 0)
    return fail(Error(os_error_text(errno)).add_context("failed to remove stale socket " + socket.string()));
  const int listen_fd = TRY(listen_on(socket));
  Fd listener(listen_fd);

  const std::string console = console_user_name(config);
  const bool user_owned = console != "root";
  const group* admin = ::getgrnam("admin");
  const gid_t group_id = admin != nullptr ? admin->gr_gid : static_cast<gid_t>(-1);
  const uid_t owner = user_owned ? uid_of(console).value_or(static_cast<uid_t>(-1)) : 0;
  (void)::chown(socket.c_str(), owner, group_id);  // as the system's chown: its outcome is not checked
  if (::chmod(socket.c_str(), user_owned ? 0600 : 0660) != 0)
    return fail(Error(os_error_text(errno)).add_context("failed to set the mode of " + socket.string()));

  for (;;) {
    const int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno != EINTR) say(fmt::format("connection failed: {}", os_error_text(errno)));
      continue;
    }
    Fd connection(conn);
    serve(connection.get(), config);
  }
}

}  // namespace ravlin::privileged_helper::helper_runtime
