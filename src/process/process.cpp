/*
 * Starts child processes and collects what they write. Spawning resolves the program, sets up the
 * pipes and yields a Child that owns the process and this side's pipe ends; destroying it kills
 * and reaps a child not yet waited for. Output is then taken either line by line through
 * callbacks, or whole by run, which also feeds stdin and applies the time and size limits. Both
 * use one poll loop over the pipes and a waker for the stop token. The stored exit status marks a
 * child as reaped, after which its pid is not used again.
 */
#include "process/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "os/environment.hpp"
#include "os/files.hpp"
#include "process/stop_waker.hpp"

namespace ravlin::process {

namespace {

// "<program>: <system error>", with the system's text as payload.
Error start_failure(const std::string& program, os::Errno err) {
  return Error(fmt::format("{}: {}", program, os_error_text(err))).with_payload(StartFailure{os_error_text(err)});
}

ExitStatus exit_status(const os::ProcessEnd& end) { return ExitStatus{end.code, end.signal}; }

bool is_executable_file(const std::filesystem::path& p) {
  // Folders can carry the execute bit too, so access alone would accept them.
  const auto st = os::stat(p.c_str());
  return st && S_ISREG(st->st_mode) && os::access(p.c_str(), X_OK);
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
    // The split is at the first '=', so "A=b=c" gives the name A and the value "b=c". Secret
    // variables are dropped here, which keeps them from children that inherit the environment.
    if (eq == std::string_view::npos || is_secret_variable(entry.substr(0, eq))) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is not searched for or checked; if it does not exist, the spawn itself
  // fails.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(std::string(name));
  std::size_t pos = 0;
  // The bound is inclusive so that an empty last entry is seen. For "/bin:" the first round takes
  // "/bin" and moves pos to 5, the string's size; the second finds an empty entry, which means the
  // current folder. An empty search path gives that one entry as well.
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
  // The command's own PATH decides where the program is looked up; this process's PATH serves when
  // the command sets none.
  if (command.env) {
    if (auto it = command.env->find("PATH"); it != command.env->end()) search_path = it->second;
    else search_path = os::environment_variable("PATH").value_or("");
  } else {
    search_path = os::environment_variable("PATH").value_or("");
  }
  auto program = find_program(command.program, search_path);
  // A failure to start names the program: the system's text alone does not
  // say which of a caller's programs is missing.
  if (!program) return fail(start_failure(command.program, os::Errno(ENOENT)));

  // The child's ends of the pipes are closed here once it has started (or
  // failed to); this process keeps the other ends.
  os::Pipe pipes[3];
  const Stdio modes[3] = {in, out, err};
  os::SpawnRequest request;
  for (std::size_t i = 0; i < 3; ++i) {
    os::ChildStream& stream = request.streams[i];
    switch (modes[i]) {
      case Stdio::Null:
        stream.kind = os::ChildStream::Kind::Null;
        break;
      case Stdio::Pipe: {
        auto made = os::open_pipe();
        if (!made) return fail(start_failure(command.program, made.error()));
        pipes[i] = std::move(*made);
        // The child reads from its stdin and writes to the other two, so it gets the opposite end
        // for index 0.
        stream = {os::ChildStream::Kind::Descriptor, i == 0 ? pipes[i].read.get() : pipes[i].write.get()};
        break;
      }
      case Stdio::Inherit:
        break;
      case Stdio::ToStdout:
        // Joining the output stream applies to stderr alone; in the other two places this mode
        // leaves the stream at its default.
        if (i == 2) stream.kind = os::ChildStream::Kind::Output;
        break;
    }
  }

  // All strings are stored before any pointer is taken: a later push_back could move them and
  // leave the pointers dangling. The child sees the name as the caller gave it, not the path that
  // was found.
  std::vector<std::string> argv_store;
  argv_store.push_back(command.program);
  for (const auto& a : command.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  // An environment set by the command is passed on unfiltered; only the inherited one leaves out
  // the secret variables.
  for (const auto& [k, v] : command.env ? *command.env : current_environment()) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The request holds bare pointers into program, the two stores and command, so these must live
  // until os::spawn returns.
  request.program = program->c_str();
  request.argv = argv.data();
  request.envp = envp.data();
  if (command.cwd) request.cwd = command.cwd->c_str();
  request.own_process_group = command.own_process_group;
  const auto pid = os::spawn(request);
  if (!pid) return fail(start_failure(command.program, pid.error()));

  Child child;
  child.pid_ = *pid;
  child.own_group_ = command.own_process_group;
  // Only streams opened as Stdio::Pipe have an end to hand over.
  child.in_ = std::move(pipes[0].write);
  child.out_ = std::move(pipes[1].read);
  child.err_ = std::move(pipes[2].read);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// The child held so far is killed and reaped before the new one is taken. The source is left with
// pid -1, so its destructor does not kill the child that has moved.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::exchange(other.status_, std::nullopt);
    own_group_ = other.own_group_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  in_.reset();
  out_.reset();
  err_.reset();
  // A child already waited for has a status and is left alone. For any other, the wait after the
  // kill blocks until it has ended, which avoids a zombie.
  if (pid_ > 0 && !status_) {
    kill(SIGKILL);
    (void)os::wait_for(pid_);  // reaped: how it ended tells nothing more
  }
  pid_ = -1;
}

void Child::close_stdin() { in_.reset(); }
void Child::close_stdout() { out_.reset(); }
void Child::close_stderr() { err_.reset(); }

void Child::kill(int sig) {
  // Once a child is reaped, the system may give its pid to another process, so no signal may be
  // sent to it.
  if (pid_ <= 0 || status_) return;
  // The group first (what the child started), then the child itself in case
  // it left the group. A child that shares this process's group leads no
  // group of its own.
  // A group or child that is gone has nothing left to signal.
  if (own_group_) (void)os::kill(-pid_, sig);
  (void)os::kill(pid_, sig);
}

// Blocks until the child ends. The status is kept, since a process can be reaped only once; later
// calls return the same value.
Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  status_ = exit_status(TRY(os::wait_for(pid_)));
  return *status_;
}

// Gives an empty optional while the child still runs, and stores the status once it has ended, so
// that a later wait returns at once.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  if (const auto ended = TRY(os::try_wait_for(pid_))) status_ = exit_status(*ended);
  return status_;
}

void Child::read_lines(const std::function<void(std::string_view)>& on_stdout,
                       const std::function<void(std::string_view)>& on_stderr, std::stop_token stop,
                       const process::Idle& idle) {
  // Holds the unfinished line of each stream between reads. After "ab\ncd" the callback gets "ab"
  // and "cd" stays; a following "e\n" completes it to "cde".
  std::string bufs[2];
  auto quiet_since = std::chrono::steady_clock::now();  // the last line, or the last idle call
  os::Descriptor* fds[2] = {&out_, &err_};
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
    // Removes all delivered lines in one go; the views given to the callbacks point into this
    // buffer and end their life here.
    bufs[i].erase(0, start);
  };
  char chunk[65536];
  const StopWaker waker(stop);
  while (fds[0]->valid() || fds[1]->valid()) {
    if (stop.stop_requested()) {
      // Text without a newline is not delivered after a stop. The child is killed but not reaped,
      // which is left to wait or the destructor.
      kill(SIGKILL);
      break;
    }
    pollfd pfds[3];
    std::size_t n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->valid()) {
        pfds[n] = {fds[i]->get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    // Without this entry a stop would go unnoticed while both streams are silent, as poll may wait
    // without limit.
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
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
      // spin until the time had passed.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(idle.after - quiet).count());
    }
    if (!os::poll({pfds, n}, timeout_ms)) break;
    for (std::size_t k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      const int i = which[k];
      if (i == 2) continue;  // the stop, seen at the top of the loop
      const auto got = os::read(fds[i]->get(), chunk, sizeof chunk);
      if (got && *got > 0) {
        bufs[i].append(chunk, *got);
        emit_complete_lines(i);
      } else if (got || got.error().code != EAGAIN) {
        if (!bufs[i].empty() && *cbs[i]) (*cbs[i])(bufs[i]);
        bufs[i].clear();
        fds[i]->reset();
      }
    }
  }
}

// Runs the command to its end and gathers both outputs. A time or size limit that is hit is a
// successful Result with a flag set and the output so far; a stop, a failed start or a failed poll
// or wait is an error.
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
  // Non-blocking, so that a full stdin pipe cannot stall this loop while the child waits for its
  // own output to be read. With nothing to write, stdin is closed at once and the child sees end
  // of file.
  if (child.stdin_fd() >= 0) {
    // A failure leaves it blocking: the child then reads what it is given
    // in order all the same.
    (void)os::set_io_mode(child.stdin_fd(), os::IoMode::NonBlocking);
    if (to_write.empty()) child.close_stdin();
  }
  std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
  char chunk[65536];
  for (;;) {
    if (stop.stop_requested()) return cancelled();
    pollfd pfds[4];
    int kinds[4];
    std::size_t n = 0;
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
    // Tested before the waker is added, since the waker would keep n above zero after all pipes
    // are closed.
    if (n == 0) break;
    if (waker.fd() >= 0) {
      pfds[n] = {waker.fd(), POLLIN, 0};
      kinds[n++] = 3;
    }
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        output.timed_out = true;
        break;
      }
      // The cast dropped the fraction of a millisecond, so one is added: 4.6 ms left counts as 4
      // and waits 5. The cap keeps a very long limit within an int.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    // Returning early here destroys child, which kills and reaps it.
    TRY_VOID(os::poll({pfds, n}, wait_ms));
    for (std::size_t k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      if (kinds[k] == 3) continue;  // the stop, seen at the top of the loop
      if (kinds[k] == 0) {
        // A write may take only part of the text; the rest waits for the next round. An error such
        // as EPIPE is recorded and ends the writing, but the outputs are still read.
        const auto w = os::write(child.stdin_fd(), to_write.data(), to_write.size());
        if (w) to_write.remove_prefix(*w);
        else if (w.error().code != EAGAIN) output.stdin_error = w.error().code;
        if (output.stdin_error || to_write.empty()) child.close_stdin();
        continue;
      }
      const int fd = kinds[k] == 1 ? child.stdout_fd() : child.stderr_fd();
      const auto got = os::read(fd, chunk, sizeof chunk);
      if (got && *got > 0) {
        std::string& sink = *sinks[kinds[k] - 1];
        sink.append(chunk, *got);
        // The limit holds for each stream separately, and exactly reaching it is allowed. With a
        // limit of 10, a sink of 8 bytes that gets 5 more is cut from 13 to 10.
        if (command.max_output_bytes && sink.size() > *command.max_output_bytes) {
          sink.resize(*command.max_output_bytes);
          output.too_large = true;
        }
      } else if (got || got.error().code != EAGAIN) {
        if (kinds[k] == 1) child.close_stdout();
        else child.close_stderr();
      }
    }
    if (output.too_large) break;
  }
  // A child may close its outputs and run on: the time limit and the stop
  // still hold.
  if ((limited || waker.fd() >= 0) && !output.timed_out && !output.too_large) {
    // The pause between checks doubles from 1 ms through 16 and then stays at 20, so a quick exit
    // is noticed soon and a long run costs little.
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
  // Killed before the wait, which would otherwise last as long as the child chose to run.
  if (output.timed_out || output.too_large) child.kill(SIGKILL);
  auto status = child.wait();
  if (!status) return fail(std::move(status.error()));
  output.status = *status;
  return output;
}

// With the signal ignored, writing to a child that has closed its stdin fails with EPIPE instead
// of ending this process; run needs that to fill stdin_error.
void ignore_sigpipe() { os::ignore_signal(SIGPIPE); }

// Success means only that the program started; its exit status is dropped.
Result<void> spawn_detached(const Command& command, utils::TaskGroup& reapers) {
  auto spawned = Child::spawn(command, Stdio::Null, Stdio::Null, Stdio::Null);
  if (!spawned) return fail(std::move(spawned.error()));
  // Waiting keeps the handle from killing the child and reaps it, so no
  // zombie is left behind.
  auto child = std::make_shared<Child>(std::move(*spawned));
  const std::string name = "reap-" + std::filesystem::path(command.program).filename().string();
  // If the group refuses the task, this call itself blocks until the child ends.
  if (!reapers.spawn(name, [child](std::stop_token) { (void)child->wait(); })) (void)child->wait();
  return {};
}

}  // namespace ravlin::process
