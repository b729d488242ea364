#pragma once
// Running built programs of this project from tests.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/process.hpp"

namespace ravlin::testing {

// Path of a program built by this project (for example "ravlin").
std::filesystem::path built_program(const std::string& name);

// Runs a program with exactly the given environment and arguments.
process::Output run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const process::Environment& env,
                            const std::optional<std::filesystem::path>& cwd = std::nullopt,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A built program running in the background while the test acts on it: in
// a process group of its own (so a signal to the group reaches what it
// started in its group, as a terminal's Ctrl-C does), its standard error
// (and standard output, unless `read_stdout` is false: then nothing reads it
// and the program's writes block once the pipe is full) read as it comes.
// Dropping it kills the group and reaps the program.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const process::Environment& env, bool read_stdout = true);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Sends `sig` to the program, or to its whole process group.
  void signal(int sig, bool to_group = false) const;
  // Blocks until its standard error holds `text`; false when the program
  // ended or `limit` passed first.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether the program has ended (it is not reaped).
  bool ended() const;
  // Waits for its end (killing it after `limit`: `timed_out` tells) and
  // gives what it wrote. Its outputs must not be held open by a process it
  // left behind.
  process::Output wait(std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  void read_outputs();

  process::Child child_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string stdout_, stderr_;
  bool closed_ = false;  // the outputs read are at their end
  std::thread reader_;
};

// Whether a process has ended: gone, or a zombie waiting for its parent.
bool process_ended(pid_t pid);

// A minimal environment for child processes: PATH and HOME only.
process::Environment base_environment(const std::filesystem::path& home);

// Writes an executable shell script at dir/name (a fake program).
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

}  // namespace ravlin::testing
