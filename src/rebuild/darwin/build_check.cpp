#include "rebuild/darwin/build_check.hpp"

#include <new>
#include <vector>

#include "git/exec.hpp"
#include "process/process.hpp"
#include "system/nix/command.hpp"
#include "utils/text.hpp"

namespace ravlin::rebuild::darwin {

namespace fs = std::filesystem;

namespace {

Result<process::Command> nix_dry_run(const fs::path& config_dir, std::string_view host, bool show_trace, bool verbose,
                                     const git::exec::KeptOut& kept_out) {
  TRY_VOID(git::exec::intent_add_untracked(config_dir, kept_out));
  process::Command command = system::nix::nix_command(config_dir.string());
  command.args = {"build", TRY(system::nix::host_attribute(host, ".system")), "--dry-run"};
  if (verbose) command.args.emplace_back("--verbose");
  if (show_trace) command.args.emplace_back("--show-trace");
  return command;
}

// The lines one output stream gave. A line that could not be kept (the
// memory for it ran out) marks the stream failed; the stream is still read
// to its end, so that Nix never blocks on a pipe nobody reads.
struct StreamLines {
  std::vector<std::string> lines;
  bool failed = false;
};

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

Result<DryRunBuildOutput> dry_run_build_check(const fs::path& config_dir, std::string_view host, bool show_trace,
                                              const git::exec::KeptOut& kept_out) {
  const process::Command command = TRY(nix_dry_run(config_dir, host, show_trace, false, kept_out));
  const process::Output output = TRY(process::run(command));
  return DryRunBuildOutput{
      .stdout_text = utils::to_valid_utf8(output.stdout_text),
      .success = output.status.success(),
      .stderr_text = utils::to_valid_utf8(output.stderr_text),
  };
}

Result<DryRunBuildOutput> dry_run_build_check_streaming(const fs::path& config_dir, std::string_view host,
                                                        bool show_trace,
                                                        const std::function<void(std::string_view)>& on_output,
                                                        std::stop_token stop, const git::exec::KeptOut& kept_out) {
  const process::Command command = TRY(nix_dry_run(config_dir, host, show_trace, true, kept_out));
  process::Child child = TRY(
      process::Child::spawn(command, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe));

  using Clock = std::chrono::steady_clock;
  std::string buffer;
  auto last_handover = Clock::now();
  auto hand_over = [&] {
    if (on_output) on_output(buffer);
    buffer.clear();
    last_handover = Clock::now();
  };
  // Each line (bytes that are not UTF-8 replaced) is kept for its stream and
  // gathered for the caller, who gets what has gathered once the interval
  // has passed since the last hand-over, or when no line came for as long.
  StreamLines out;
  StreamLines err;
  auto take_into = [&](StreamLines& stream) {
    return [&](std::string_view line) {
      if (stream.failed) return;
      try {
        std::string text = utils::to_valid_utf8(line);
        buffer += text;
        buffer += '\n';
        stream.lines.push_back(std::move(text));
      } catch (const std::bad_alloc&) {
        stream.failed = true;
        return;
      }
      if (Clock::now() - last_handover >= kBuildOutputInterval) hand_over();
    };
  };
  child.read_lines(take_into(out), take_into(err), stop, {.after = kBuildOutputInterval, .call = [&] {
                                                            if (!buffer.empty()) hand_over();
                                                          }});
  if (stop.stop_requested()) {
    // The reading killed the whole process group (Nix and whatever it
    // started); it is reaped before the answer.
    (void)child.wait();  // killed: how it ended tells nothing more
    return fail(std::string(kBuildCheckCancelled));
  }

  if (!buffer.empty()) hand_over();
  if (out.failed) return fail("Build check stdout reader panicked");
  if (err.failed) return fail("Build check stderr reader panicked");
  const process::ExitStatus status = TRY(child.wait());
  return DryRunBuildOutput{
      .stdout_text = joined_lines(out.lines),
      .success = status.success(),
      .stderr_text = joined_lines(err.lines),
  };
}

}  // namespace ravlin::rebuild::darwin
