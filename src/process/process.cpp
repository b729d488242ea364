#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "os/environment.hpp"
#include "os/sys.hpp"
#include "process/stop_waker.hpp"

namespace ravlin::process {

namespace {

// "<program>: <system error>", with the system's text as payload.
Error start_failure(const std::string& program, int err) {
  return Error(fmt::format("{}: {}", program, os_error_text(err))).with_payload(StartFailure{os_error_text(err)});
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool is_secret_variable(std::string_view name) {
  return std::ranges::find(kModelKeyVariables, name) != kModelKeyVariables.end() ||
         std::ranges::find(kTokenVariables, name) != kTokenVariables.end();
}

Environment current_environment() {
  Environment env;
  for (char** e = os::environment_block(); e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || is_secret_variable(entry.substr(0, eq))) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(std::string(name));
  std::size_t pos = 0;
  while (pos <= search_path.size()) {
    std::size_t colon = search_path.find(':', pos);
    if (colon == std::string_view::npos) colon = search_path.size();
    std::string_view dir = search_path.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const std::string name = os::signal_abbreviation(*signal);
    if (!name.empty()) return fmt::format("signal: {} (SIG{})", *signal, name);
    return fmt::format("signal: {}", *signal);
  }
  return "unknown status";
}

Result<Child> Child::spawn(const Command& command, Stdio in, Stdio out, Stdio err) {
  std::string search_path;
  if (command.env) {
    if (auto it = command.env->find("PATH"); it != command.env->end()) search_path = it->second;
    else search_path = os::environment_variable("PATH").value_or("");
  } else {
    search_path = os::environment_variable("PATH").value_or("");
  }
  auto program = find_program(command.program, search_path);
  // A failure to start names the program: the system's text alone does not
  // say which of a caller's programs is missing.
  if (!program) return fail(start_failure(command.program, ENOENT));

  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {in, out, err};
  auto cleanup = [&] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe && os::open_pipe(pipes[i]) != 0) {
      const int e = errno;
      cleanup();
      return fail(start_failure(command.program, e));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[0][0] : pipes[i][1], i);
        break;
      case Stdio::Inherit:
        break;
      case Stdio::ToStdout:
        // File actions run in order: fd 1 already is the child's stdout.
        if (i == 2) posix_spawn_file_actions_adddup2(&actions, 1, 2);
        break;
    }
  }
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_store;
  argv_store.push_back(command.program);
  for (const auto& a : command.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (const auto& [k, v] : command.env ? *command.env : current_environment()) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return fail(start_failure(command.program, rc));
  }

  Child child;
  child.pid_ = pid;
  child.own_group_ = command.own_process_group;
  if (in == Stdio::Pipe) {
    close_fd(pipes[0][0]);
    child.in_ = pipes[0][1];
    pipes[0][1] = -1;
  }
  if (out == Stdio::Pipe) {
    close_fd(pipes[1][1]);
    child.out_ = pipes[1][0];
    pipes[1][0] = -1;
  }
  if (err == Stdio::Pipe) {
    close_fd(pipes[2][1]);
    child.err_ = pipes[2][0];
    pipes[2][0] = -1;
  }
  cleanup();
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    own_group_ = other.own_group_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !status_) {
    kill(SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void Child::close_stdin() { close_fd(in_); }
void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }

void Child::kill(int sig) {
  if (pid_ <= 0 || status_) return;
  // The group first (what the child started), then the child itself in case
  // it left the group. A child that shares this process's group leads no
  // group of its own.
  if (own_group_) ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  status_ = decode_status(raw);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, WNOHANG)) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (r == pid_) status_ = decode_status(raw);
  return status_;
}

void Child::read_lines(const std::function<void(std::string_view)>& on_stdout,
                       const std::function<void(std::string_view)>& on_stderr, std::stop_token stop,
                       const process::Idle& idle) {
  std::string bufs[2];
  auto quiet_since = std::chrono::steady_clock::now();  // the last line, or the last idle call
  int* fds[2] = {&out_, &err_};
  const std::function<void(std::string_view)>* cbs[2] = {&on_stdout, &on_stderr};
  auto emit_complete_lines = [&](int i) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = bufs[i].find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(bufs[i].data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (*cbs[i]) (*cbs[i])(line);
      quiet_since = std::chrono::steady_clock::now();
      start = nl + 1;
    }
    bufs[i].erase(0, start);
  };
  char chunk[65536];
  const StopWaker waker(stop);
  while (*fds[0] >= 0 || *fds[1] >= 0) {
    if (stop.stop_requested()) {
      kill(SIGKILL);
      break;
    }
    pollfd pfds[3];
    int n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] >= 0) {
        pfds[n] = {*fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (waker.fd() >= 0) {
      pfds[n] = {waker.fd(), POLLIN, 0};
      which[n++] = 2;
    }
    int timeout_ms = -1;
    if (idle.call) {
      auto quiet = std::chrono::steady_clock::now() - quiet_since;
      if (quiet >= idle.after) {
        idle.call();
        quiet_since = std::chrono::steady_clock::now();
        quiet = {};
      }
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(idle.after - quiet).count());
    }
    const int r = ::poll(pfds, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      const int i = which[k];
      if (i == 2) continue;  // the stop, seen at the top of the loop
      const ssize_t got = ::read(*fds[i], chunk, sizeof chunk);
      if (got > 0) {
        bufs[i].append(chunk, static_cast<std::size_t>(got));
        emit_complete_lines(i);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (!bufs[i].empty() && *cbs[i]) (*cbs[i])(bufs[i]);
        bufs[i].clear();
        close_fd(*fds[i]);
      }
    }
  }
}

Result<Output> run(const Command& command, std::stop_token stop) {
  auto spawned = Child::spawn(command, command.stdin_data ? Stdio::Pipe : Stdio::Null, Stdio::Pipe, Stdio::Pipe);
  if (!spawned) return fail(std::move(spawned.error()));
  Child child = std::move(*spawned);
  const StopWaker waker(stop);
  auto cancelled = [&]() -> Result<Output> {
    child.kill(SIGKILL);
    // The child was killed: how it ended tells nothing more.
    (void)child.wait();
    return fail("{}: cancelled", command.program);
  };

  Output output;
  const bool limited = command.timeout.has_value();
  const auto deadline = limited ? std::chrono::steady_clock::now() + *command.timeout
                                : std::chrono::steady_clock::time_point::max();
  std::string_view to_write = command.stdin_data ? std::string_view(*command.stdin_data) : std::string_view();
  int in_fd = child.stdin_fd();
  if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    if (to_write.empty()) child.close_stdin();
  }
  std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
  char chunk[65536];
  for (;;) {
    if (stop.stop_requested()) return cancelled();
    pollfd pfds[4];
    int kinds[4];
    int n = 0;
    if (child.stdin_fd() >= 0) {
      pfds[n] = {child.stdin_fd(), POLLOUT, 0};
      kinds[n++] = 0;
    }
    if (child.stdout_fd() >= 0) {
      pfds[n] = {child.stdout_fd(), POLLIN, 0};
      kinds[n++] = 1;
    }
    if (child.stderr_fd() >= 0) {
      pfds[n] = {child.stderr_fd(), POLLIN, 0};
      kinds[n++] = 2;
    }
    if (n == 0) break;
    if (waker.fd() >= 0) {
      pfds[n] = {waker.fd(), POLLIN, 0};
      kinds[n++] = 3;
    }
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        output.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    const int r = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    for (int k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      if (kinds[k] == 3) continue;  // the stop, seen at the top of the loop
      if (kinds[k] == 0) {
        const ssize_t w = ::write(child.stdin_fd(), to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) output.stdin_error = errno;
        if (output.stdin_error || to_write.empty()) child.close_stdin();
        continue;
      }
      const int fd = kinds[k] == 1 ? child.stdout_fd() : child.stderr_fd();
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[kinds[k] - 1]->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (kinds[k] == 1) child.close_stdout();
        else child.close_stderr();
      }
    }
  }
  // A child may close its outputs and run on: the time limit and the stop
  // still hold.
  if ((limited || waker.fd() >= 0) && !output.timed_out) {
    auto pause = std::chrono::milliseconds(1);
    while (true) {
      if (stop.stop_requested()) return cancelled();
      // A failure to ask is reported by the wait below.
      if (auto ended = child.try_wait(); !ended || *ended) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        output.timed_out = true;
        break;
      }
      const auto nap = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<std::chrono::steady_clock::duration>(deadline - now, pause));
      waker.wait(nap);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  if (output.timed_out) child.kill(SIGKILL);
  auto status = child.wait();
  if (!status) return fail(std::move(status.error()));
  output.status = *status;
  return output;
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

Result<void> spawn_detached(const Command& command, utils::TaskGroup& reapers) {
  auto spawned = Child::spawn(command, Stdio::Null, Stdio::Null, Stdio::Null);
  if (!spawned) return fail(std::move(spawned.error()));
  // Waiting keeps the handle from killing the child and reaps it, so no
  // zombie is left behind.
  auto child = std::make_shared<Child>(std::move(*spawned));
  const std::string name = "reap-" + std::filesystem::path(command.program).filename().string();
  if (!reapers.spawn(name, [child](std::stop_token) { (void)child->wait(); })) (void)child->wait();
  return {};
}

}  // namespace ravlin::process
