// The root helper daemon: one socket, one thread that reads every request
// as it arrives and answers status probes itself, and one that runs the
// activations, one at a time, in the order they came. It runs as root and
// acts for another process, so every caller is identified by the kernel
// before anything is read from it (the process that connected, held on to
// from then on: its program, what it runs code from, whether it can be
// debugged, its user), given its turn to write only then, and every part of
// its request must have been written by that very process; every request is
// bounded in size and time, and an activation path must lead, links
// resolved, to the `activate` file of a store item.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "os/files.hpp"
#include "os/processes.hpp"
#include "os/sockets.hpp"
#include "os/users.hpp"
#include "platform/peer.hpp"
#include "privileged_helper/helper_runtime.hpp"
#include "privileged_helper/installed_clients.hpp"
#include "utils/task_group.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper::helper_runtime {

namespace {

using protocol::HelperRequest;
using protocol::HelperResponse;

// launchd collects the daemon's standard error; a failed write has nowhere
// else to go.
void print_line(std::string_view line) {
  (void)os::write_all(os::kStandardError, fmt::format("ravlin-helper: {}\n", line));
}

HelperResponse error_reply(std::string message) { return HelperResponse{false, -1, "", "", std::move(message)}; }

std::optional<uid_t> uid_of(const std::string& name) {
  const auto found = os::user_by_name(name);
  if (!found || !*found) return std::nullopt;
  return (*found)->uid;
}

// The console user's name; "root" when nobody is at the console or the
// probe fails.
std::string console_user_name(const DaemonConfig& config) {
  if (!config.console_user) return "root";
  auto name = config.console_user();
  if (!name || name->empty()) return "root";
  return *name;
}

// What a peer writes ends up in log lines: one line per event, whatever the
// text holds.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) out += ch;
    else if (!utils::append_backslash_escape(out, ch)) out += fmt::format("\\u{{{:x}}}", c);
  }
  return out;
}

// The lines about single connections, at a bounded rate: a peer that opens
// connections by the thousand must not fill the log. What is held back is
// counted and reported when the next window opens.
class BoundedLog {
 public:
  void say(std::string_view line) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kWindow) {
      if (held_back_ > 0) print_line(fmt::format("{} further messages were not logged", held_back_));
      window_start_ = now;
      in_window_ = 0;
      held_back_ = 0;
    }
    if (in_window_ >= kLinesPerWindow) {
      ++held_back_;
      return;
    }
    ++in_window_;
    print_line(escape_controls(line));
  }

 private:
  static constexpr auto kWindow = std::chrono::seconds(10);
  static constexpr std::size_t kLinesPerWindow = 20;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::size_t held_back_ = 0;
};

// Why a caller is not served: the reply's error, and what only the log
// tells (the reply says all when it is empty).
struct Refusal {
  std::string reply;
  std::string detail;
};

std::unexpected<Refusal> refuse(std::string reply, std::string detail = {}) {
  return std::unexpected(Refusal{std::move(reply), std::move(detail)});
}

constexpr std::string_view kUnauthorized = "unauthorized helper client";

// The process that connected, once the daemon has found that it serves it,
// held on to until its request has been answered.
struct Caller {
  platform::ProcessHandle process;
  uid_t uid = 0;
};

// One request line as it was received: its text (up to the first "\n" or
// the end of the stream), and why it is not the caller's when a part of it
// was written by another process (or by one the kernel did not name).
struct Request {
  std::string line;
  bool has_parts = false;
  std::optional<Refusal> foreign;
};

// A connection whose request is still arriving.
struct Pending {
  os::Descriptor fd;
  std::chrono::steady_clock::time_point deadline;
  Caller caller;
  Request request;
};

// Why a part of a request is not the caller's: the kernel named no writer,
// or another process than the one that connected, or a later process that
// has its process id.
std::optional<Refusal> foreign_part(const platform::Received& received, const Caller& caller) {
  auto wrote = caller.process.wrote(received);
  if (wrote && *wrote) return std::nullopt;
  if (!received.sender) return Refusal{std::string(kUnauthorized), "a part of the request came without its writer"};
  const pid_t connected = caller.process.pid();
  if (received.sender->pid != connected || received.sender->uid != caller.uid)
    return Refusal{fmt::format("{}: the request was written by process {}, not by process {}, which connected",
                               kUnauthorized, received.sender->pid, connected),
                   {}};
  if (!wrote) return Refusal{std::string(kUnauthorized), fmt::format("writer of a part: {}", wrote.error())};
  return Refusal{fmt::format("{}: the request was written by another process with the id of process {}, which "
                             "connected",
                             kUnauthorized, connected),
                 {}};
}

// Takes in what one read gives. Answers true once the request is whole (the
// line ended, or the peer closed its end), false while more is to come; a
// request too large or a failed read is an error.
Result<bool> take_in(Pending& pending, const DaemonConfig& config) {
  char buffer[8192];
  Request& request = pending.request;
  const std::size_t room = config.request_size_limit + 1 - request.line.size();
  const auto received = TRY(
      platform::receive_with_sender(pending.fd.get(), std::span(buffer, std::min(sizeof buffer, room))));
  if (received.size == 0) return true;
  request.has_parts = true;
  if (!request.foreign) request.foreign = foreign_part(received, pending.caller);
  const std::string_view chunk(buffer, received.size);
  const auto nl = chunk.find('\n');
  request.line.append(chunk.substr(0, nl));
  if (request.line.size() > config.request_size_limit)
    return fail("request is larger than {} bytes", config.request_size_limit);
  return nl != std::string_view::npos;
}

// Why a caller is no longer served: it has ended since it was examined
// (whoever reads the reply now is not the process the daemon looked at).
std::optional<Refusal> caller_gone(const Caller& caller) {
  auto ended = caller.process.ended();
  if (!ended)
    return Refusal{std::string(kUnauthorized), fmt::format("process {}: {}", caller.process.pid(), ended.error())};
  if (*ended)
    return Refusal{fmt::format("{}: process {}, which connected, has ended", kUnauthorized, caller.process.pid()), {}};
  return std::nullopt;
}

// Why a whole request is not taken from its caller: each part of it must
// have been written by the process that connected (a process it handed the
// connection to is not, nor one that got its process id after it ended),
// and that process must still be there.
std::optional<Refusal> not_the_callers(const Request& request, const Caller& caller) {
  if (request.foreign) return request.foreign;
  if (!request.has_parts) return Refusal{std::string(kUnauthorized), "the request came without its writer"};
  return caller_gone(caller);
}

Result<void> write_reply(int fd, const HelperResponse& reply) {
  std::string text = wire::to_text(reply);
  text += '\n';
  TRY_VOID(os::send_all(fd, text));
  return {};
}

// Whom the daemon trusts with the files of the programs it serves: root,
// its own user and, for the folders above them, the administrators.
class Trust {
 public:
  Trust(const DaemonConfig& config, std::optional<gid_t> administrators)
      : administrators_(administrators), stop_(config.trusted_folder.lexically_normal()) {
    if (stop_.has_relative_path() && !stop_.has_filename()) stop_ = stop_.parent_path();  // "/a/b/" is "/a/b"
  }

  // What is wrong with a file someone runs code from: it must be owned by
  // root or this daemon's user and writable by nobody else.
  std::optional<std::string> file_problem(uid_t owner, mode_t mode) const {
    if (!trusted_owner(owner)) return fmt::format("is owned by uid {}", owner);
    if ((mode & S_IWOTH) != 0) return "is writable by others";
    if ((mode & S_IWGRP) != 0) return "is writable by its group";
    return std::nullopt;
  }

  // The rule for a folder above such a file, as sshd's strict modes see it:
  // whoever may write to it can put another file in the trusted one's
  // place. It must be a real folder owned by root or this daemon's user;
  // besides its owner only the administrators' group may write to it (a
  // Mac's /Applications is root:admin 0775, and only administrators are
  // served): any other group or everyone may not.
  std::optional<std::string> folder_problem(const struct stat& st) const {
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (!trusted_owner(st.st_uid)) return fmt::format("is owned by uid {}", st.st_uid);
    if ((st.st_mode & S_IWOTH) != 0) return "is writable by others";
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != administrators_) return "is writable by its group";
    return std::nullopt;
  }

  // The first folder above `file`, up to the trusted folder (or the root),
  // that breaks the folder rule, and how.
  std::optional<std::string> untrusted_folder(const std::filesystem::path& file) const {
    for (std::filesystem::path folder = file.parent_path();; folder = folder.parent_path()) {
      const std::string shown = utils::to_valid_utf8(folder.string());
      const auto st = os::lstat(folder.c_str());
      if (!st) return fmt::format("{} cannot be examined: {}", shown, os_error_text(st.error()));
      if (auto problem = folder_problem(*st)) return fmt::format("{} {}", shown, *problem);
      if (folder == stop_ || folder == folder.parent_path()) return std::nullopt;
    }
  }

  // Whether the image a peer runs is one of the installed clients: the same
  // path, the very file installed there, under the file rule.
  bool is_installed_client(const platform::ProcessImage& image, const DaemonConfig& config) const {
    if (file_problem(image.owner, image.mode)) return false;
    for (const auto& client : config.clients) {
      if (image.path.string() != client.string()) continue;
      const auto st = os::stat(client.c_str());
      if (st && st->st_dev == image.device && st->st_ino == image.inode) return true;
    }
    return false;
  }

  // What is wrong with a file a caller runs code from (its loader, a
  // library): the file rule, the folder rule above it, and a file system
  // that vouches for its files' owners (a user's FUSE mount does not).
  std::optional<std::string> mapped_file_problem(const platform::MappedFile& file) const {
    const std::string shown = utils::to_valid_utf8(file.path.string());
    if (file.owners_untrusted) return fmt::format("{} lies on a file system mounted nosuid", shown);
    if (auto problem = file_problem(file.owner, file.mode)) return fmt::format("{} {}", shown, *problem);
    return untrusted_folder(file.path);
  }

 private:
  static bool trusted_owner(uid_t owner) { return owner == 0 || owner == os::effective_user_id(); }

  std::optional<gid_t> administrators_;
  std::filesystem::path stop_;
};

// The caller when the daemon serves it, found as soon as it connected and
// before anything it wrote is read: the process that connected must run an
// installed client unaltered (in the daemon's own view of users and files,
// no code injected at load time or since, no debugger attached and none
// able to attach) and belong to the console user, who must be an
// administrator.
Result<Caller, Refusal> identify(int fd, const DaemonConfig& config, const Trust& trust) {
  auto peer = platform::peer_credentials(fd);
  if (!peer) return refuse("failed to read peer credentials", fmt::format("{}", peer.error()));
  const pid_t pid = peer->pid;
  if (pid <= 0) return refuse(std::string(kUnauthorized), "the peer's process cannot be looked up");
  auto process = platform::peer_process(fd, config.process_descriptors);
  if (!process) return refuse(std::string(kUnauthorized), fmt::format("process {}: {}", pid, process.error()));

  auto image = process->image();
  if (!image) return refuse(std::string(kUnauthorized), fmt::format("process {}: {}", pid, image.error()));
  const std::string program = utils::to_valid_utf8(image->path.string());
  if (!trust.is_installed_client(*image, config)) return refuse(fmt::format("{}: {}", kUnauthorized, program));
  if (auto problem = trust.untrusted_folder(image->path))
    return refuse(fmt::format("{}: {}", kUnauthorized, program), *problem);
  auto foreign = process->foreign_namespace();
  if (!foreign)
    return refuse(std::string(kUnauthorized), fmt::format("namespaces of process {}: {}", pid, foreign.error()));
  if (*foreign) return refuse(fmt::format("{}: {} runs in another {} namespace", kUnauthorized, program, **foreign));
  // The environment the process started with may have been rewritten since;
  // what it loaded is judged below. This only refuses the plain case early.
  auto injected = process->loader_injection();
  if (!injected)
    return refuse(std::string(kUnauthorized), fmt::format("environment of process {}: {}", pid, injected.error()));
  if (*injected) return refuse(fmt::format("{}: {} was started with {} set", kUnauthorized, program, **injected));
  auto state = process->state();
  if (!state) return refuse(std::string(kUnauthorized), fmt::format("status of process {}: {}", pid, state.error()));
  if (state->tracer)
    return refuse(fmt::format("{}: {} is being traced by process {}", kUnauthorized, program, *state->tracer));
  if (state->dumpable)
    return refuse(fmt::format("{}: {} lets other processes of its user attach to it", kUnauthorized, program));
  auto files = process->executable_files();
  if (!files) return refuse(std::string(kUnauthorized), fmt::format("code of process {}: {}", pid, files.error()));
  for (const auto& file : *files) {
    if (file.device == image->device && file.inode == image->inode) continue;  // the client, judged above
    if (auto problem = trust.mapped_file_problem(file))
      return refuse(
          fmt::format("{}: {} runs code from {}", kUnauthorized, program, utils::to_valid_utf8(file.path.string())),
          *problem);
  }

  // Only the user at the console may have generations activated; every
  // other account is refused, whatever it runs.
  const uid_t uid = peer->uid;
  const std::string console = console_user_name(config);
  const uid_t console_uid = uid_of(console).value_or(0);
  if (uid != console_uid) return refuse(fmt::format("{}: uid {} is not the console user's", kUnauthorized, uid));
  // Registering the helper was an administrator's act; it gives root to
  // administrators only.
  auto admin = platform::is_administrator(uid, config.admin_group);
  if (!admin || !*admin)
    return refuse(protocol::not_administrator_refusal(uid),
                  admin ? fmt::format("not a member of the group {}", config.admin_group)
                        : fmt::format("group {}: {}", config.admin_group, admin.error()));
  return Caller{std::move(*process), uid};
}

HelperResponse activate(const protocol::ActivateStorePathRequest& request, uid_t peer_uid, const DaemonConfig& config) {
  if (peer_uid != request.user_id)
    return error_reply(
        fmt::format("activation peer uid {} does not match requested uid {}", peer_uid, request.user_id));
  auto script = protocol::resolve_activate_path(request.activate_path, config.paths.store);
  if (!script) return error_reply(script.error().message());
  const std::string script_text = script->string();
  auto account = user_account(peer_uid);
  if (!account) return error_reply(account.error().message());
  auto outcome = run_activation_command(
      activation_command(peer_uid, *account, script_text, request.ssh_auth_sock, config.paths));
  if (!outcome) return error_reply(outcome.error().message());
  std::string output = std::move(outcome->output);
  if (outcome->success()) {
    for (const auto& warning : post_activation_maintenance(script_text, config.paths))
      output += fmt::format("\n{} {}", protocol::kWarningPrefix, warning);
  }
  return HelperResponse{outcome->success(), outcome->exit_code(), std::move(output), "", std::nullopt};
}

// An activation request waiting for its turn.
struct QueuedActivation {
  os::Descriptor fd;
  Caller caller;
  protocol::ActivateStorePathRequest request;
};

// The accept loop: one thread looks at each process as it connects, takes
// in every request as its bytes arrive (so a connection that sends nothing
// costs a descriptor and no more) and answers status probes itself; the
// activations wait in one queue for the one thread that runs them, so a
// status probe never waits behind them.
class Server {
 public:
  explicit Server(const DaemonConfig& config, std::optional<gid_t> administrators)
      : config_(config), trust_(config, administrators) {}

  // The activation queue's thread, and the pipe through which it wakes the
  // accept loop.
  Result<void> start() {
    auto wake = os::open_pipe(os::IoMode::NonBlocking);
    if (!wake) return fail(Error(wake.error()).add_context("failed to create the activation queue"));
    wake_ = std::move(*wake);
    TRY_VOID(tasks_.spawn("helper-activate", [this](std::stop_token stop) { run_activations(stop); }));
    return {};
  }

  [[noreturn]] void run(int listener) {
    std::list<Pending> pending;  // in the order they were accepted
    std::vector<pollfd> polled;
    for (;;) {
      expire(pending);
      // While the queue of activations is full no more connections are
      // taken (they wait in the listening queue); the queue's thread wakes
      // this one when it takes the next.
      const bool accepting = !activations_full();
      polled.clear();
      polled.push_back(pollfd{wake_.read.get(), POLLIN, 0});
      polled.push_back(pollfd{accepting ? listener : -1, POLLIN, 0});
      for (const auto& p : pending) polled.push_back(pollfd{p.fd.get(), POLLIN, 0});
      if (auto waited = os::poll(polled, poll_timeout(pending)); !waited) {
        log_.say(fmt::format("connection failed: {}", os_error_text(waited.error())));
        continue;
      }
      if (polled[0].revents != 0) {
        char drained[64];
        for (auto got = os::read(wake_.read.get(), drained, sizeof drained); got && *got > 0;
             got = os::read(wake_.read.get(), drained, sizeof drained)) {
        }
      }
      // What arrived first; then the new connections, which may push out
      // an old one.
      auto it = pending.begin();
      for (std::size_t i = 2; i < polled.size(); ++i) {
        const auto current = it++;
        if (polled[i].revents != 0 && read_from(*current)) pending.erase(current);
      }
      if (accepting && polled[1].revents != 0) accept_waiting(listener, pending);
    }
  }

 private:
  // At most this many connections are taken from the queue in one go, so
  // that the requests already arriving are read meanwhile.
  static constexpr std::size_t kMostAcceptedAtOnce = 256;
  // Activations waiting for their turn, each holding its connection.
  static constexpr std::size_t kMostActivationsWaiting = 128;

  // Reads once from a connection whose bytes arrived. True when it is done
  // with here: its request was answered or went to wait for its turn, or it
  // failed.
  bool read_from(Pending& p) {
    auto whole = take_in(p, config_);
    if (!whole) {
      log_.say(fmt::format("request failed: {}", whole.error()));
      return true;
    }
    if (!*whole) return false;
    answer(std::move(p));
    return true;
  }

  void accept_waiting(int listener, std::list<Pending>& pending) {
    for (std::size_t n = 0; n < kMostAcceptedAtOnce; ++n) {
      auto accepted = os::accept_connection(listener);
      if (!accepted) {
        if (accepted.error().code != EAGAIN && accepted.error().code != EWOULDBLOCK)
          log_.say(fmt::format("connection failed: {}", os_error_text(accepted.error())));
        return;
      }
      os::Descriptor fd = std::move(*accepted);
      auto caller = admit(fd.get());
      if (!caller) continue;
      if (pending.size() >= config_.connection_limit) make_room(pending);
      pending.push_back(Pending{
          std::move(fd), std::chrono::steady_clock::now() + config_.request_time_limit, std::move(*caller), {}});
    }
  }

  // Looks at the process that connected before anything is read from it,
  // then gives it the turn to write its request. What was written before
  // the turn may come from the program the process ran before it executed
  // the one it runs now: such a connection is refused. A refused caller is
  // told why, and the connection closed. Nothing has been written to the
  // connection yet, so the refusal fits its send buffer and this loop never
  // waits for the caller to read it.
  std::optional<Caller> admit(int fd) {
    auto caller = identify(fd, config_, trust_);
    if (caller) {
      auto given = platform::give_turn(fd);
      if (!given) {
        log_.say(fmt::format("request failed: {}", given.error()));
        return std::nullopt;
      }
      if (*given) return std::move(*caller);
      caller = refuse(fmt::format("{}: the request was written before the helper's greeting", kUnauthorized));
    }
    refused(fd, caller.error());
    return std::nullopt;
  }

  void refused(int fd, const Refusal& refusal) {
    log_.say(refusal.detail.empty() ? fmt::format("refused: {}", refusal.reply)
                                    : fmt::format("refused: {} ({})", refusal.reply, refusal.detail));
    reply_to(fd, error_reply(refusal.reply));
  }

  void reply_to(int fd, const HelperResponse& reply) {
    // A caller that stopped reading must not hold its connection forever.
    // The reply is sent whether or not the limit could be set.
    (void)os::set_timeout(fd, SO_SNDTIMEO,
                          std::chrono::duration_cast<std::chrono::seconds>(config_.request_time_limit));
    if (auto written = write_reply(fd, reply); !written) log_.say(fmt::format("request failed: {}", written.error()));
  }

  // The connection that has waited longest for its request goes, unless
  // what it sent meanwhile completes it: idle connections never keep a
  // caller out.
  void make_room(std::list<Pending>& pending) {
    Pending& oldest = pending.front();
    pollfd p{oldest.fd.get(), POLLIN, 0};
    bool done = false;
    while (!done && os::poll({&p, 1}, 0).value_or(0) > 0) done = read_from(oldest);
    if (!done)
      log_.say(fmt::format("connection dropped to make room for another (at most {} wait for their requests)",
                           config_.connection_limit));
    pending.pop_front();
  }

  void expire(std::list<Pending>& pending) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(pending, [&](const Pending& p) {
      if (p.deadline > now) return false;
      log_.say(fmt::format("request failed: no complete request within {} ms", config_.request_time_limit.count()));
      return true;
    });
  }

  static int poll_timeout(const std::list<Pending>& pending) {
    if (pending.empty()) return -1;
    auto first = pending.front().deadline;
    for (const auto& p : pending) first = std::min(first, p.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  // A whole request: a status probe is answered here and now (its reply
  // fits the connection's empty send buffer); an activation joins the queue.
  void answer(Pending&& p) {
    const int fd = p.fd.get();
    auto parsed = wire::from_text<HelperRequest>(p.request.line);
    if (!parsed) {
      log_.say(fmt::format("request failed: {}", parsed.error()));
      return;
    }
    if (auto refusal = not_the_callers(p.request, p.caller)) return refused(fd, *refusal);
    if (std::holds_alternative<HelperRequest::Status>(parsed->value))
      return reply_to(fd, HelperResponse{true, 0, "ravlin helper ready", "", std::nullopt});
    {
      std::lock_guard lock(mu_);
      activations_.push_back(
          QueuedActivation{std::move(p.fd), std::move(p.caller),
                           std::move(std::get<HelperRequest::ActivateStorePath>(parsed->value).request)});
    }
    queued_.notify_one();
  }

  bool activations_full() {
    std::lock_guard lock(mu_);
    return activations_.size() >= kMostActivationsWaiting;
  }

  // One activation at a time, in the order they came. A caller that has
  // ended while it waited is not served.
  void run_activations(const std::stop_token& stop) {
    for (;;) {
      std::optional<QueuedActivation> next;
      {
        std::unique_lock lock(mu_);
        if (!queued_.wait(lock, stop, [&] { return !activations_.empty(); })) return;
        const bool was_full = activations_.size() >= kMostActivationsWaiting;
        next.emplace(std::move(activations_.front()));
        activations_.pop_front();
        if (was_full) (void)os::write(wake_.write.get(), "", 1);  // a full pipe has woken it already
      }
      const int fd = next->fd.get();
      if (auto refusal = caller_gone(next->caller)) {
        refused(fd, *refusal);
        continue;
      }
      reply_to(fd, activate(next->request, next->caller.uid, config_));
    }
  }

  const DaemonConfig& config_;
  const Trust trust_;
  BoundedLog log_;
  std::mutex mu_;
  std::condition_variable_any queued_;
  std::deque<QueuedActivation> activations_;
  os::Pipe wake_;
  utils::TaskGroup tasks_;  // last: its tasks use everything above
};

Result<os::Descriptor> listen_on(const std::filesystem::path& socket, platform::ProcessDescriptors descriptors) {
  const std::string path = socket.string();
  const auto address = os::local_address(path);
  if (!address) return fail(Error(address.error()).add_context("failed to bind " + path));
  // Not blocking: the accept loop takes every connection waiting, then goes
  // back to reading.
  auto fd = os::open_socket(AF_UNIX, SOCK_STREAM, 0, os::IoMode::NonBlocking);
  if (!fd) return fail(Error(fd.error()).add_context("failed to create socket " + path));
  // Every connection accepted here names the writer of each byte it reads.
  if (auto attached = platform::attach_sender_credentials(fd->get(), descriptors); !attached)
    return fail(Error(attached.error()).add_context("failed to create socket " + path));
  // Born readable by its owner only; opened up to the console user below.
  const mode_t old_mask = os::umask(0077);
  const auto bound = os::bind(fd->get(), *address);
  os::umask(old_mask);
  const auto listening = bound ? os::listen(fd->get(), SOMAXCONN) : bound;
  if (!listening) return fail(Error(listening.error()).add_context("failed to bind " + path));
  return std::move(*fd);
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
    print_line(fmt::format("SECURITY: failed to remove legacy sudoers rule {}: {}", config.legacy_sudoers.string(),
                           os_error_text(ec.value())));

  const std::filesystem::path& socket = config.paths.socket;
  std::filesystem::create_directories(socket.parent_path(), ec);
  if (ec)
    return fail(Error(os_error_text(ec.value())).add_context("failed to create " + socket.parent_path().string()));
  // Whatever is left at the path (a socket of an earlier run, a link) goes.
  if (os::lstat(socket.c_str())) {
    if (auto removed = os::unlink(socket.c_str()); !removed)
      return fail(Error(removed.error()).add_context("failed to remove stale socket " + socket.string()));
  }
  const os::Descriptor listener = TRY(listen_on(socket, config.process_descriptors));

  const std::string console = console_user_name(config);
  const bool user_owned = console != "root";
  // A group that cannot be looked up has no members here.
  const std::optional<gid_t> admins = platform::group_id(config.admin_group).value_or(std::nullopt);
  const uid_t owner = user_owned ? uid_of(console).value_or(static_cast<uid_t>(-1)) : 0;
  // As the system's chown: its outcome is not checked.
  (void)os::chown(socket.c_str(), owner, admins.value_or(static_cast<gid_t>(-1)));
  if (auto set = os::chmod(socket.c_str(), user_owned ? 0600 : 0660); !set)
    return fail(Error(set.error()).add_context("failed to set the mode of " + socket.string()));

  Server server(config, admins);
  TRY_VOID(server.start());
  server.run(listener.get());
}

}  // namespace ravlin::privileged_helper::helper_runtime
