#pragma once
// The build check: asks Nix whether the host's system would build, without
// building or activating anything (`nix build --dry-run`, which evaluates the
// configuration and lists what would be fetched or built). New files of the
// flake are intent-added to the git index first, since Nix sees only what
// git tracks (and copies into its store, which every account can read): a
// caller that knows of files that must not go there names them.
//
// Two forms: one that returns all output at the end, and a streaming one
// that hands whole lines to the caller in batches (at most one call per
// 120 ms while Nix prints) and stops at once on a stop request, leaving no
// process behind.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "git/exec.hpp"
#include "utils/error.hpp"

namespace ravlin::rebuild::darwin {

struct DryRunBuildOutput {
  std::string stdout_text;
  bool success = false;  // Nix exited with status 0
  std::string stderr_text;
  bool operator==(const DryRunBuildOutput&) const = default;
};

// Untracked files the check must not intent-add (see git::exec::KeptOut).
using KeptOut = git::exec::KeptOut;

inline constexpr std::chrono::milliseconds kBuildOutputInterval{120};
inline constexpr std::string_view kBuildCheckCancelled = "Build check cancelled";

// Runs the check to its end. A failing build is a successful call with
// `success` false; errors are those of the intent-add and of starting Nix.
// Output that is not UTF-8 is kept with U+FFFD in place of the bad bytes.
// Untracked files that `kept_out` names (paths relative to the repository's
// working tree) are not intent-added.
Result<DryRunBuildOutput> dry_run_build_check(const std::filesystem::path& config_dir, std::string_view host,
                                              bool show_trace, const KeptOut& kept_out = {});

// As above with "--verbose", handing output to `on_output` on the calling
// thread while Nix runs: whole lines, each ending in "\n", standard output
// and standard error interleaved as they arrived. Each stream of the answer
// is its lines joined with "\n", plus a final "\n" when there was a line.
// A stop request kills Nix's whole process group, reaps it and fails with
// "Build check cancelled"; output not yet handed over is dropped.
Result<DryRunBuildOutput> dry_run_build_check_streaming(const std::filesystem::path& config_dir, std::string_view host,
                                                        bool show_trace,
                                                        const std::function<void(std::string_view)>& on_output,
                                                        std::stop_token stop, const KeptOut& kept_out = {});

}  // namespace ravlin::rebuild::darwin
