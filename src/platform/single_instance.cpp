// PLATFORM LAYER: one running desktop application (see single_instance.hpp).
#include "platform/single_instance.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "logging/log.hpp"
#include "os/files.hpp"
#include "os/sockets.hpp"
#include "utils/files.hpp"
#include "wire/json.hpp"

namespace ravlin::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ravlin::platform::single_instance";
constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
// How long a later copy keeps trying to reach the first, which may hold the
// lock but not listen yet.
constexpr std::chrono::seconds kConnectPatience{5};

Result<sockaddr_un> socket_address(const fs::path& path) {
  const std::string text = path.string();
  auto address = os::local_address(text);
  if (!address) return fail("the socket path {} is too long", text);
  return *address;
}

std::string encode(const InstanceMessage& message) {
  return wire::dump(wire::Value{{"args", message.args}, {"cwd", message.cwd}});
}

std::optional<InstanceMessage> decode(const std::string& text) {
  const auto parsed = wire::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const wire::Value& value = *parsed;
  InstanceMessage out;
  try {
    out.args = value.at("args").get<std::vector<std::string>>();
    out.cwd = value.at("cwd").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return out;
}

// Hands the message to the running copy. Nothing when it cannot be reached
// now (it may hold the lock but not listen yet, or be ending).
std::optional<Result<void>> try_hand_over(const sockaddr_un& address, const InstanceMessage& message) {
  auto fd = os::open_socket(AF_UNIX, SOCK_STREAM, 0);
  if (!fd) return Result<void>(fail("socket: {}", std::strerror(fd.error().code)));
  if (!os::connect(fd->get(), address)) return std::nullopt;
  if (auto written = os::write_all(fd->get(), encode(message)); !written) return Result<void>(fail(written.error()));
  (void)os::shutdown(fd->get(), SHUT_WR);  // the first copy then reads to the end of the message
  // Wait for the first copy to close its end: it has the message then.
  char byte;
  for (auto got = os::read(fd->get(), &byte, 1); got && *got > 0; got = os::read(fd->get(), &byte, 1)) {
  }
  return Result<void>();
}

}  // namespace

struct SingleInstance::Impl {
  os::Descriptor lock;
  os::Descriptor listener;
  fs::path socket_path;
  // The socket file this copy bound: its device and inode, when known.
  std::optional<std::pair<dev_t, ino_t>> socket_file;
  utils::TaskHandle task;
  std::mutex mu;
  bool closed = false;

  void close_listener() {
    std::lock_guard guard(mu);
    if (closed) return;
    closed = true;
    // Wakes the accept below.
    if (listener.valid()) (void)os::shutdown(listener.get(), SHUT_RDWR);
  }

  void serve(std::stop_token stop, const std::function<void(const InstanceMessage&)>& on_message) {
    std::stop_callback wake(stop, [this] { close_listener(); });
    while (!stop.stop_requested()) {
      auto accepted = os::accept_connection(listener.get());
      if (!accepted) {
        if (accepted.error().code == ECONNABORTED) continue;
        return;
      }
      const os::Descriptor client = std::move(*accepted);
      // Without the limit a silent second copy holds this one up until it ends.
      (void)os::set_timeout(client.get(), SO_RCVTIMEO, std::chrono::seconds(5));
      std::string text;
      char buffer[4096];
      for (;;) {
        const auto n = os::read(client.get(), buffer, sizeof(buffer));
        if (!n || *n == 0 || text.size() + *n > kMaxMessage) break;
        text.append(buffer, *n);
      }
      if (auto message = decode(text)) {
        logging::debug(kTarget, "a second instance started with {} arguments", message->args.size());
        if (on_message) on_message(*message);
      } else {
        logging::warn(kTarget, "ignored an unreadable message from a second instance");
      }
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  impl_->close_listener();
  impl_->task.request_stop();
  impl_->task.join();
  remove_socket();
}

void SingleInstance::remove_socket() const {
  // Only the file this copy bound: a later copy may have bound its own.
  if (!impl_->socket_file) return;
  const auto st = os::lstat(impl_->socket_path.c_str());
  if (!st || std::pair(st->st_dev, st->st_ino) != *impl_->socket_file) return;
  std::error_code ec;
  fs::remove(impl_->socket_path, ec);
}

Result<std::variant<SingleInstance::Primary, SingleInstance::HandedOver>> SingleInstance::acquire(
    const AppHandle& app, const fs::path& dir, const InstanceMessage& message,
    std::function<void(const InstanceMessage&)> on_message) {
  TRY_VOID(utils::create_private_dirs(dir));
  const fs::path lock_path = dir / "single-instance.lock";
  const fs::path socket_path = dir / "single-instance.sock";
  auto opened = os::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  if (!opened) return fail("cannot open {}: {}", lock_path.string(), std::strerror(opened.error().code));
  os::Descriptor lock = std::move(*opened);
  const sockaddr_un address = TRY(socket_address(socket_path));
  // Either the lock is free (the copy that held it has ended, perhaps just
  // now) or the copy holding it takes the message; a copy that holds the
  // lock but does not listen yet, or is ending, is given a little time.
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    const auto locked = os::try_lock_exclusive(lock.get());
    if (!locked) return fail("cannot lock {}: {}", lock_path.string(), std::strerror(locked.error().code));
    if (*locked) break;
    if (auto handed = try_hand_over(address, message)) {
      TRY_VOID(std::move(*handed));
      return HandedOver{};
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("another instance is running but does not answer at {}", socket_path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto impl = std::make_unique<Impl>();
  impl->lock = std::move(lock);
  impl->socket_path = socket_path;
  // A socket left by a copy that ended without cleaning up: replaced.
  std::error_code ec;
  if (fs::is_socket(fs::symlink_status(socket_path, ec))) {
    logging::info(kTarget, "replacing the socket of an instance that is no longer running");
  }
  fs::remove(socket_path, ec);
  auto listener = os::open_socket(AF_UNIX, SOCK_STREAM, 0);
  if (!listener) return fail("socket: {}", std::strerror(listener.error().code));
  impl->listener = std::move(*listener);
  if (auto bound = os::bind(impl->listener.get(), address); !bound)
    return fail("cannot bind {}: {}", socket_path.string(), std::strerror(bound.error().code));
  // The folder is this user's alone (0700) whatever the socket's mode.
  (void)os::chmod(socket_path.c_str(), 0600);
  if (const auto bound = os::lstat(socket_path.c_str())) impl->socket_file = std::pair(bound->st_dev, bound->st_ino);
  if (auto listening = os::listen(impl->listener.get(), 16); !listening)
    return fail("listen: {}", std::strerror(listening.error().code));
  Impl* raw = impl.get();
  impl->task = TRY(app.tasks().spawn("single-instance", [raw, on_message = std::move(on_message)](
                                                            std::stop_token stop) { raw->serve(stop, on_message); }));
  return Primary(std::make_shared<SingleInstance>(std::move(impl)));
}

}  // namespace ravlin::platform
