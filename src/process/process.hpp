#pragma once
// Child processes: started with posix_spawn, the environment given whole,
// standard input written while both outputs are read, an optional time
// limit, and the child killed and reaped when its handle goes away.

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "os/descriptor.hpp"
#include "os/processes.hpp"
#include "utils/error.hpp"
#include "utils/task_group.hpp"

namespace ravlin::process {

using Environment = std::map<std::string, std::string>;

// The variables through which the application reads its secrets: the model
// API keys and the build's tokens (error-report and feedback addresses, the
// analytics key). A child never inherits them; the one program that needs a
// model key (an AI command-line agent) is handed it explicitly.
inline constexpr std::array<std::string_view, 3> kModelKeyVariables{"OPENAI_API_KEY", "OPENROUTER_API_KEY",
                                                                    "VLLM_API_KEY"};
inline constexpr std::array<std::string_view, 3> kTokenVariables{"SENTRY_DSN", "SUBMITTED_FEEDBACK_DSN",
                                                                 "VITE_POSTHOG_KEY"};

// Whether the name is one of those variables.
bool is_secret_variable(std::string_view name);

// The environment of this process without the secret variables: what a child
// gets when its command names no environment of its own.
Environment current_environment();

// Finds a program the way a shell does: a name with a slash is taken as is,
// otherwise the first executable file of that name on `search_path`.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

struct Command {
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment, given as it is; nothing means
  // current_environment().
  // When it holds PATH, the program is looked up on that PATH.
  std::optional<Environment> env;
  std::optional<std::filesystem::path> cwd;
  // Written to the child's standard input, which is then closed; nothing
  // gives the child /dev/null.
  std::optional<std::string> stdin_data;
  std::optional<std::chrono::milliseconds> timeout;
  // A process group of its own, so that a kill reaches what it started too.
  // Off keeps the child in this process's group, so that an interactive
  // program can read the terminal while this process is in the foreground;
  // a kill then reaches the child alone.
  bool own_process_group = true;
  // The most bytes `run` keeps of each of standard output and standard
  // error; a child that writes more is killed (with its group) and its
  // Output says `too_large`. Nothing: no bound.
  std::optional<std::size_t> max_output_bytes;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> arguments = {})
      : program(std::move(prog)), args(std::move(arguments)) {}
};

struct ExitStatus {
  std::optional<int> code;    // exit code when the child exited
  std::optional<int> signal;  // signal number when a signal ended it
  bool success() const { return code && *code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  // A stream passed `Command::max_output_bytes`: the child was killed, and
  // that stream's text holds the first `max_output_bytes` bytes.
  bool too_large = false;
  // The error number when writing `stdin_data` failed (the child closed its
  // input early: EPIPE); the rest of the input was not written.
  std::optional<int> stdin_error;
};

// The payload (Error::payload) of the error of a child that could not be
// started, so that callers can tell it from a failure while it ran.
struct StartFailure {
  std::string system_error;  // "No such file or directory (os error 2)"
};

// Runs the command to completion. Fails when it cannot be started (the
// error carries StartFailure), and with
// "<program>: cancelled" when `stop` is requested first (the child's process
// group is killed and reaped); a time-out kills the child and reports
// `timed_out`, an output past `max_output_bytes` kills it and reports
// `too_large`.
Result<Output> run(const Command& command, std::stop_token stop = {});

// Starts the command and lets it run on without waiting for it (standard
// input and outputs on /dev/null, `stdin_data` and `timeout` ignored): for
// programs that hand a request on, such as `open`. A task of `reapers`
// ("reap-<program>") reaps the child when it ends; once the group shuts
// down, the caller waits for the child instead. Fails only when it cannot be
// started.
Result<void> spawn_detached(const Command& command, utils::TaskGroup& reapers);

// Makes a write to a pipe whose reader is gone fail with EPIPE instead of
// ending the process. Every program calls it first thing in main (children
// get the default disposition back).
void ignore_sigpipe();

// Where a child's standard stream goes. ToStdout (for standard error only)
// sends it wherever standard output goes, so that both arrive interleaved on
// one pipe in the order they were written.
enum class Stdio { Null, Pipe, Inherit, ToStdout };

// What a line reader does while no line comes: `call` runs on the reading
// thread each time `after` passes without a line (for a reader that hands
// what it gathered on in batches).
struct Idle {
  std::chrono::milliseconds after{0};
  std::function<void()> call;
};

class Child {
 public:
  // A failure to start names the program: "nix: No such file or directory
  // (os error 2)".
  static Result<Child> spawn(const Command& command, Stdio in, Stdio out, Stdio err);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Reads both output pipes line by line until both close, calling the
  // callbacks on this thread in the order the lines arrive (a final line
  // without a line break included; lines are handed over without their line
  // break, a "\r" before it dropped). A stop request kills the child's
  // process group and ends the reading at once.
  void read_lines(const std::function<void(std::string_view)>& on_stdout,
                  const std::function<void(std::string_view)>& on_stderr, std::stop_token stop = {},
                  const Idle& idle = {});

  Result<ExitStatus> wait();
  // The exit status once the child has ended, nothing while it runs; an
  // error when the system cannot tell (waitpid fails, for example because
  // the child was reaped elsewhere).
  Result<std::optional<ExitStatus>> try_wait();
  // Signals the child's process group.
  void kill(int sig = SIGKILL);

 private:
  Child() = default;
  void release();

  pid_t pid_ = -1;
  os::Descriptor in_, out_, err_;
  std::optional<ExitStatus> status_;
  bool own_group_ = true;
};

}  // namespace ravlin::process
