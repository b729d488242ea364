/*
 * Programs run here in two ways: run_program blocks until it has the whole output, while
 * BackgroundProgram starts a thread that collects output as the test goes on. That thread appends
 * to the two strings under mu_ and notifies changed_, on which wait_for_stderr and wait sleep.
 * Once it has nothing left to read it sets closed_, which releases both waiters even if the
 * awaited text never came.
 */
#include "testing/run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "testing/temp_dir.hpp"

namespace ravlin::testing {

std::filesystem::path built_program(const std::string& name) {
  // The folders are tried in this order and the first match wins; the empty entry stands for the
  // binary folder itself.
  for (const char* sub : {"src/main", "helper", "sync-agent", ""}) {
    auto p = std::filesystem::path(RAVLIN_TESTING_BINARY_DIR) / sub / name;
    if (std::filesystem::exists(p)) return p;
  }
  throw std::runtime_error("built program not found: " + name);
}

process::Output run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const process::Environment& env, const std::optional<std::filesystem::path>& cwd,
                            std::chrono::milliseconds timeout) {
  process::Command cmd(program.string(), args);
  cmd.env = env;
  cmd.cwd = cwd;
  cmd.timeout = timeout;
  auto out = process::run(cmd);
  if (!out) throw std::runtime_error("cannot run " + program.string() + ": " + out.error().message());
  return *out;
}

BackgroundProgram::BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const process::Environment& env, bool read_stdout)
    : child_([&] {
        process::Command cmd(program.string(), args);
        cmd.env = env;
        auto spawned = process::Child::spawn(cmd, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe);
        if (!spawned) throw std::runtime_error("cannot start " + program.string() + ": " + spawned.error().message());
        return std::move(*spawned);
      }()) {
  // Started in the constructor's body, when the child, the mutex and the strings it uses already
  // exist.
  reader_ = std::thread([this, read_stdout] {
    // poll skips negative descriptors, so -1 marks a stream that is not read or has ended, and the
    // loop stops when both are -1.
    int fds[2] = {read_stdout ? child_.stdout_fd() : -1, child_.stderr_fd()};
    std::string* sinks[2] = {&stdout_, &stderr_};
    char chunk[65536];
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || p[i].revents == 0) continue;
        // Any event leads to a read, a hang-up too: its read of 0 bytes is what marks the end of
        // the stream.
        const ssize_t got = ::read(fds[i], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (got > 0) {
          sinks[i]->append(chunk, static_cast<std::size_t>(got));
        } else {
          fds[i] = -1;
        }
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  });
}

BackgroundProgram::~BackgroundProgram() {
  // The kill comes before the join, because the reader ends only when the pipes it reads are
  // closed at the other end.
  child_.kill(SIGKILL);
  (void)child_.wait();
  if (reader_.joinable()) reader_.join();
}

// A negative pid makes kill address the process group of that number, here the one the child
// leads.
void BackgroundProgram::signal(int sig, bool to_group) const { ::kill(to_group ? -child_.pid() : child_.pid(), sig); }

bool BackgroundProgram::wait_for_stderr(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return stderr_.find(text) != std::string::npos || closed_; });
  // Searched again, since the wait also ends when the limit passes or the outputs close.
  return stderr_.find(text) != std::string::npos;
}

bool BackgroundProgram::ended() const { return process_ended(child_.pid()); }

process::Output BackgroundProgram::wait(std::chrono::milliseconds limit) {
  process::Output out;
  {
    // The outputs it writes close when it ends.
    std::unique_lock lock(mu_);
    out.timed_out = !changed_.wait_for(lock, limit, [&] { return closed_; });
  }
  // The kill also closes the program's ends of the pipes, which lets the join below finish.
  if (out.timed_out) child_.kill(SIGKILL);
  if (auto status = child_.wait()) out.status = *status;
  // Joined before the strings are copied, so that they hold the last bytes read.
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  out.stdout_text = stdout_;
  out.stderr_text = stderr_;
  return out;
}

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line looks like "12 (my prog) Z 1": the state letter stands two characters after the
  // closing parenthesis. The search runs from the end because the program's name may itself
  // contain parentheses.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

process::Environment base_environment(const std::filesystem::path& home) {
  process::Environment env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home.string();
  return env;
}

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  write_file(p, "#!/bin/sh\n" + body, 0755);
  return p;
}

}  // namespace ravlin::testing
