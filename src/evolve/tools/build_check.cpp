/*
 * Runs a dry-run build of the configured host and reports the outcome as a BuildCheck result. The
 * call's only argument is the trace flag; host, directory, output sink, cancel token and ignore
 * checker come from the run's environment. Both outcomes of a finished build take the same path to
 * the end and differ in message and success flag.
 */
#include "evolve/tools/build_check.hpp"

#include "evolve/gitignore/checker.hpp"
#include "logging/log.hpp"
#include "rebuild/darwin/build_check.hpp"

namespace ravlin::evolve::tools::build_check {

namespace {
constexpr std::string_view kLogTarget = "ravlin::evolve::tools::build_check";
}

ai::messages::Tool definition() {
  return {.name = "build_check",
          .description =
              "Validate the Nix flake by running a dry-run build. This checks for syntax errors and evaluation "
              "errors WITHOUT actually building derivations. Call this BEFORE calling 'done' to ensure your "
              "changes are valid. If the build fails, analyze the error and fix it before trying again.",
          .parameters = {
              {"type", "object"},
              {"properties",
               {{"show_trace",
                 {{"type", "boolean"},
                  {"description", "Include --show-trace in nix build for deeper stack traces (default: false)"}}}}},
          }};
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const wire::Value& args = ctx.args;
  // Anything but a real boolean true counts as false, so a missing or mistyped flag does not fail
  // the call.
  const bool show_trace = args.is_object() && args.contains("show_trace") && args["show_trace"].is_boolean() &&
                          args["show_trace"].get<bool>();
  const std::string& host = ctx.env.host_attr;
  logging::info(kLogTarget, "Running build check for host: {}, show_trace: {}, config_dir: {}", host, show_trace,
                ctx.env.config_dir.string());
  // What the run's start rules ignored stays out of the index, and so out
  // of Nix's store and its error messages, even after the agent changed the
  // ignore files.
  rebuild::darwin::KeptOut ignored_at_start;
  // Without a checker the filter stays empty. The lambda captures the raw pointer, so the checker
  // has to live until the check returns.
  if (const gitignore::GitignoreChecker* checker = ctx.env.checker) {
    ignored_at_start = [checker](const std::string& relative) { return checker->ignored_at_start(relative); };
  }
  // The sink pointer is dereferenced only in the branch that found it non-null. TRY leaves this
  // function with the error when the check itself could not be carried out; a build that ran and
  // failed arrives as output with success false.
  const rebuild::darwin::DryRunBuildOutput output =
      ctx.env.output != nullptr
          ? TRY(rebuild::darwin::dry_run_build_check_streaming(ctx.env.config_dir, host, show_trace, *ctx.env.output,
                                                               ctx.env.cancel, ignored_at_start))
          : TRY(rebuild::darwin::dry_run_build_check(ctx.env.config_dir, host, show_trace, ignored_at_start));
  std::string message;
  if (output.success) {
    logging::info(kLogTarget, "Build check passed for host: {}", host);
    message = fmt::format("✓ Build check passed for '{}'", host);
  } else {
    logging::error(kLogTarget, "Build check failed for host: {}", host);
    logging::debug(kLogTarget, "Build error output: stderr: {}\n, stdout: {}", output.stderr_text, output.stdout_text);
    // The message holds only the verdict and a tip, since the build's own output travels in
    // separate fields of the result.
    message = fmt::format(
        "✗ Build check FAILED for '{}':\n\nTip: Re-run build_check with show_trace=true if you need additional "
        "debugging details.",
        host);
  }
  // The fields are filled by position, so this order must follow the declaration of BuildCheck.
  return ToolResult{ToolResult::BuildCheck{std::move(message), output.stdout_text, output.stderr_text, output.success}};
}

}  // namespace ravlin::evolve::tools::build_check
