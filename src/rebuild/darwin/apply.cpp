/*
 * Builds a system configuration, checks it and activates it, or activates an existing store path,
 * as a background task that reports to the front end. The two public stream functions go through
 * start_run, which claims a single slot per application, marks the status running and spawns the
 * task. For a rebuild the task runs the build, the /etc check, the App Management check and the
 * activation in that order, and the first one that fails ends the run. Progress goes through
 * Reporter to the events, the log and the summarizer. The result is an ApplyOutcome whose payload
 * finish turns into the end event.
 */
#include "rebuild/darwin/apply.hpp"

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <memory>

#include "git/exec.hpp"
#include "logging/log.hpp"
#include "process/process.hpp"
#include "rebuild/darwin/apply_events.hpp"
#include "rebuild/darwin/apply_log.hpp"
#include "rebuild/darwin/log_summarizer.hpp"
#include "rebuild/out_link.hpp"
#include "state/rebuild_status.hpp"
#include "system/app_management_preflight.hpp"
#include "system/etc_preflight.hpp"
#include "system/nix/command.hpp"
#include "system/preflight_paths.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::rebuild::darwin {

namespace fs = std::filesystem;
using log_summarizer::LogSummarizerHandle;

namespace {

constexpr std::string_view kLog = "ravlin::rebuild::darwin";

// The one run an application serves at a time.
struct RunSlot {
  // True from the moment start_run claims the slot until the task has ended or could not be
  // spawned.
  std::atomic<bool> running{false};
};

void emit_chunk(const platform::AppHandle& app, std::string_view text) { emit_apply_data(app, text); }

// What one apply writes to: the front end, the log and the summarizer.
struct Reporter {
  // Both references are borrowed, so a Reporter must not outlive the handle or the log it was
  // built with.
  const platform::AppHandle& app;
  ApplyLog& log;
  LogSummarizerHandle summarizer;

  void step(std::string_view line) {
    log.write_line(line);
    emit_chunk(app, std::string(line) + "\n");
    summarizer.send_line(line);
  }
  // A line one of the build's streams printed.
  void output(std::string_view line) {
    emit_chunk(app, std::string(line) + "\n");
    summarizer.send_line(line);
    log.write_line(line);
  }
};

// Meant for ends that come before activation, which is why system_untouched is fixed to true.
// log_file is left out when the run failed before it had a log.
wire::Value failure(int code, std::string error, std::string_view type, const std::optional<fs::path>& log_file) {
  wire::Value p = wire::Value::object();
  p["code"] = code;
  p["error"] = std::move(error);
  p["error_type"] = std::string(type);
  if (log_file) p["log_file"] = utils::to_valid_utf8(log_file->native());
  p["ok"] = false;
  p["system_untouched"] = true;
  return p;
}

// The defaults describe a failed build. store_path is filled only when success is true, so test
// success before reading it.
struct BuildResult {
  std::vector<std::string> stderr_lines;
  fs::path out_link;
  std::optional<std::string> store_path;
  int code = -1;
  bool success = false;
};

// One stream of the build: lines that are not UTF-8 end what is taken from
// it (the rest is still drained so that Nix never blocks on a full pipe).
struct StreamReader {
  bool ended = false;
  std::vector<std::string> kept;

  void take(std::string_view line, Reporter& reporter, bool keep) {
    // Once set, ended stays set: later lines of this stream are thrown away even if they are
    // valid, while the other stream has its own reader and carries on.
    if (ended) return;
    // The carriage return goes first, so a line ending in "\r\n" is reported and kept without it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utils::is_valid_utf8(line)) {
      ended = true;
      return;
    }
    reporter.output(line);
    if (keep) kept.emplace_back(line);
  }
};

// An Error means that the step itself could not be carried out. A build that Nix ran and rejected
// comes back as a BuildResult with success false, and the caller words the two cases differently.
Result<BuildResult> run_build_step(const platform::AppHandle& app, const std::string& config_dir,
                                   const std::string& host_attr, Reporter& reporter, std::stop_token stop) {
  BuildResult result;
  result.out_link = TRY(out_link::prepare_out_link(out_link::kApplyResult, app.folders()));
  const std::string attribute = TRY(system::nix::host_attribute(host_attr, ".system"));
  auto command = system::nix::nix_command(config_dir);
  command.args = {"build", attribute, "--out-link", result.out_link.string(), "--show-trace", "--verbose"};
  // Standard input is null, so the build cannot sit waiting for an answer nobody can type.
  auto child = process::Child::spawn(command, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!child) return fail(rephrased(child.error(), "Failed to spawn nix build: {}", child.error().message()));
  StreamReader out, err;
  // Both streams are shown as they arrive, but only stderr is kept, since the failure message
  // quotes its last lines. The callbacks refer to the local readers, so kept may be moved out only
  // after read_lines has returned.
  child->read_lines([&](std::string_view line) { out.take(line, reporter, false); },
                    [&](std::string_view line) { err.take(line, reporter, true); }, stop);
  result.stderr_lines = std::move(err.kept);
  auto status = child->wait();
  if (!status) return fail(rephrased(status.error(), "Failed to wait for nix build: {}", status.error().message()));
  result.code = status->code.value_or(-1);
  result.success = status->success();
  logging::info(kLog, "[darwin] build completed: code={}, success={}", result.code, result.success);
  // The link is resolved only after a successful build. If resolving fails, TRY returns an Error
  // and the run ends although Nix itself succeeded.
  if (result.success)
    result.store_path = TRY(out_link::resolve_out_link(result.out_link, ActivationHost::of(app).store));
  return result;
}

std::string joined_tail(const std::vector<std::string>& lines, std::size_t count) {
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

ApplyOutcome failed(wire::Value payload) { return ApplyOutcome{false, std::move(payload)}; }

// A run that a failure of its own steps ended before the system was touched:
// the user reads "<what>: <message>", the log gets the whole chain.
ApplyOutcome failed_step(std::string_view what, const Error& error, const std::optional<fs::path>& log_file) {
  logging::error(kLog, "[darwin] {}: {}", what, error);
  return failed(failure(-1, fmt::format("{}: {}", what, error.message()), "generic_error", log_file));
}

// The end object as the events carry it.
ApplyEndPayload to_end_payload(const wire::Value& v) {
  ApplyEndPayload p;
  if (auto it = v.find("app_management"); it != v.end())
    if (auto report = wire::from_value<shared_types::AppManagementCheckResult>(*it)) p.app_management = *report;
  if (auto it = v.find("code"); it != v.end() && it->is_number_integer()) p.code = it->get<std::int32_t>();
  if (auto it = v.find("error"); it != v.end()) p.error = *it;
  if (auto it = v.find("error_type"); it != v.end() && it->is_string()) p.error_type = it->get<std::string>();
  if (auto it = v.find("etc_clobber"); it != v.end())
    if (auto report = wire::from_value<shared_types::EtcClobberCheckResult>(*it)) p.etc_clobber = *report;
  if (auto it = v.find("log_file"); it != v.end() && it->is_string()) p.log_file = it->get<std::string>();
  if (auto it = v.find("ok"); it != v.end() && it->is_boolean()) p.ok = it->get<bool>();
  if (auto it = v.find("stdout_tail"); it != v.end() && it->is_string()) p.stdout_tail = it->get<std::string>();
  if (auto it = v.find("system_untouched"); it != v.end() && it->is_boolean()) p.system_untouched = it->get<bool>();
  return p;
}

// The end of a run: the rebuild status, then the end event; then the slot is
// free for the next run.
void finish(const platform::AppHandle& app, const ApplyOutcome& outcome) {
  finish_apply(app, to_end_payload(outcome.payload));
}

// Takes the application's run slot and marks the status running; the task
// releases the slot when it has ended.
Result<void> start_run(const platform::AppHandle& app, std::string task_name,
                       std::move_only_function<ApplyOutcome(const platform::AppHandle&, std::stop_token)> body) {
  auto slot = app.state_or_emplace<RunSlot>();
  // exchange tests and claims in one atomic step, so of two starts at the same time just one goes
  // on. The status is recorded after the claim, so a refused start leaves the status of the
  // running one alone.
  if (slot->running.exchange(true)) return fail("{}", kApplyBusy);
  state::rebuild_status::record_start(app);
  // The task holds the application weakly and the slot on its own, so a waiting task does not keep
  // the application alive. If the application is gone when the task begins, the body is skipped
  // and no end event is sent.
  auto task = app.tasks().spawn(std::move(task_name),
                                [weak = app.weak(), slot, body = std::move(body)](std::stop_token stop) mutable {
                                  if (auto app = weak.lock()) {
                                    const ApplyOutcome outcome = body(*app, stop);
                                    finish(*app, outcome);
                                  }
                                  // Clearing the flag comes last, so the status and end event of
                                  // this run are out before another run can record its start.
                                  slot->running = false;
                                });
  // Without a task nobody would undo the claim, so the running status and the slot are both put
  // back here before the error is returned.
  if (!task) {
    state::rebuild_status::reset(app);
    slot->running = false;
    return fail(std::move(task.error()));
  }
  return {};
}

}  // namespace

// Works through the whole rebuild on the calling thread and returns the end object without sending
// it; start_run does that. Until the activation is requested, each early return reports the system
// as untouched.
ApplyOutcome run_darwin_rebuild(const platform::AppHandle& app, const std::string& config_dir,
                                const std::string& host_attr, std::stop_token stop) {
  const ActivationHost activation_host = ActivationHost::of(app);
  const system::PreflightPaths preflight = system::preflight_paths(app);
  const auto started = std::chrono::system_clock::now();
  auto log_dir = get_log_dir(app);
  // There is no log yet at this point, so the payload carries no log_file.
  if (!log_dir) return failed_step("Failed to create log file", log_dir.error(), std::nullopt);
  auto created = ApplyLog::create(*log_dir, started);
  if (!created) return failed_step("Failed to create log file", created.error(), std::nullopt);
  // The log belongs to created, which lives until the function returns, so this reference and the
  // Reporter built on it stay valid for the whole run.
  ApplyLog& log = **created;
  const fs::path log_path = log.path();
  logging::info(kLog, "[darwin] Logging to: {}", quoted_path(log_path));
  Reporter report{app, log, log_summarizer::start(app)};

  log.write_header(started, config_dir, host_attr);
  report.step("Starting nix build (as user)...");
  // Nix sees just the files Git knows about when a flake lies in a Git repository, so new files
  // are announced to Git before the build. A failure is only logged, and the build still goes
  // ahead.
  if (auto added = git::exec::intent_add_untracked(config_dir); !added)
    logging::info(kLog, "[darwin] intent_add_untracked warning: {}", added.error());

  auto build = run_build_step(app, config_dir, host_attr, report, stop);
  if (!build) return failed_step("Build step failed to execute", build.error(), log_path);
  // The message quotes the last 10 stderr lines, while the full output is already in the log.
  if (!build->success) {
    const std::string message = fmt::format("nix build failed (exit code {}):\n{}", build->code,
                                            joined_tail(build->stderr_lines, 10));
    report.step(fmt::format("Build failed (exit code {})", build->code));
    report.summarizer.complete(false);
    log.write_build_failed(build->code);
    return failed(failure(build->code, message, "build_error", log_path));
  }
  report.step("nix build completed successfully.");

  // A check that could not run is not a conflict: it is reported as skipped and the run goes on.
  // Conflicts stop the run, whereas warnings are files that will be backed up and do not stop it.
  auto etc = system::etc_preflight::check_etc_clobber(config_dir, host_attr, preflight);
  if (!etc) {
    logging::warn(kLog, "[darwin] /etc conflict check skipped: {}", etc.error());
    report.step(fmt::format("Preflight: /etc conflict check skipped ({}).", etc.error().message()));
  } else if (!etc->ok) {
    report.step(fmt::format("Preflight: {} file(s) in /etc would be overwritten; aborting before activation.",
                            etc->conflicts.size()));
    report.summarizer.complete(false);
    std::string error = "Unexpected files in /etc would be overwritten:\n";
    for (std::size_t i = 0; i < etc->conflicts.size(); ++i) {
      if (i > 0) error += '\n';
      error += "  " + etc->conflicts[i].path;
    }
    error +=
        "\n\nPlease check there is nothing critical in these files, rename them by adding .before-nix-darwin "
        "to the end, and then try again.";
    // The code 2 here and the 3 used for App Management are set by this function and are not exit
    // codes of a process. The full report is attached so that the front end can list the files
    // itself.
    auto payload = failure(2, std::move(error), "etc_clobber", log_path);
    payload["etc_clobber"] = wire::to_value(*etc);
    return failed(std::move(payload));
  } else if (!etc->warnings.empty()) {
    report.step(
        fmt::format("Preflight: no /etc conflicts detected; {} managed file(s) will be backed up before activation.",
                    etc->warnings.size()));
  } else {
    report.step("Preflight: no /etc conflicts detected.");
  }

  // Stays true when the check is skipped or finds no managed bundles. It turns false only when
  // bundles were checked and passed, which sends the activation through the prompt instead of the
  // helper.
  bool allow_helper = true;
  auto apps = system::app_management_preflight::check_app_management(config_dir, host_attr, preflight);
  if (!apps) {
    logging::warn(kLog, "[darwin] App Management check skipped: {}", apps.error());
    report.step(fmt::format("Preflight: App Management check skipped ({}).", apps.error().message()));
  } else if (!apps->ok) {
    constexpr std::string_view kAdvice =
        "Open System Settings > Privacy & Security > App Management and enable ravlin, then retry.";
    report.step(
        fmt::format("Preflight: App Management permission is required to update managed app bundles. {}", kAdvice));
    report.summarizer.complete(false);
    std::string error = "App Management permission is required to update managed app bundles:\n";
    for (std::size_t i = 0; i < apps->failures.size(); ++i) {
      if (i > 0) error += '\n';
      error += "  " + apps->failures[i].app_bundle;
    }
    error += "\n\n" + std::string(kAdvice);
    auto payload = failure(3, std::move(error), "app_management", log_path);
    payload["app_management"] = wire::to_value(*apps);
    return failed(std::move(payload));
  } else if (apps->checked == 0) {
    report.step("Preflight: no managed app bundles require App Management.");
  } else {
    report.step(fmt::format("Preflight: App Management check passed for {} managed app bundle(s).", apps->checked));
    allow_helper = false;
  }

  report.step("Requesting admin privileges for activation...");
  // The dereference relies on the early return for failed builds above, since a successful
  // BuildResult has a store path. A path such as /nix/store/x-system gives
  // /nix/store/x-system/activate.
  const std::string activate_path = utils::to_valid_utf8(*build->store_path) + "/activate";
  // This call blocks until the activation has ended. The stop token is not handed on, so a stop
  // request acts on the build but not on a running activation.
  auto activation = run_activate_with_path(activate_path, allow_helper, activation_host);
  if (!activation) return failed_step("Activation step failed to execute", activation.error(), log_path);

  if (activation->success) {
    report.step("Activating configuration...");
    // The out link keeps the build result from being garbage collected, so it may go only once the
    // activation has succeeded. After a failed activation it stays in place.
    out_link::cleanup_out_link(build->out_link);
    out_link::remove_legacy_result_link(config_dir, activation_host.store);
    for (auto line : output_lines(activation->stdout_text))
      if (!line.empty()) report.step(line);
    report.summarizer.complete(true);
    log.write_footer(activation->code, std::chrono::system_clock::now());
    // This line goes to the front end alone, as the log has already had its footer.
    emit_chunk(app, fmt::format("Log saved to: {}\n", quoted_path(log_path)));
    wire::Value payload = wire::Value::object();
    payload["code"] = activation->code;
    payload["log_file"] = utils::to_valid_utf8(log_path.native());
    payload["ok"] = true;
    // The log is read back after the output lines and the footer are written, so the search covers
    // the build as well as the activation. A match adds error_type as a hint but leaves ok true: a
    // log containing "Operation not permitted" still ends as a success with full_disk_access.
    const std::string written = log.read_back();
    for (std::string_view marker :
         {"permission denied when trying to update apps over SSH", "Operation not permitted", "error: unable to read"})
      if (written.find(marker) != std::string::npos) {
        payload["error_type"] = "full_disk_access";
        break;
      }
    logging::info(kLog, "[darwin] apply_stream completed");
    return ApplyOutcome{true, std::move(payload)};
  }

  report.summarizer.complete(false);
  std::vector<std::string> kept;
  for (auto line : output_lines(activation->stdout_text))
    if (!line.empty()) {
      report.step(line);
      kept.emplace_back(line);
    }
  // Blank lines were dropped above, so these are the last 20 lines with text: of 25 kept lines,
  // the ones at index 5 to 24.
  const std::string tail = joined_tail(kept, 20);
  wire::Value payload = handle_activation_error(*activation, log_path);
  // handle_activation_error draws its message from stderr, so the script's stdout is added here.
  // An existing error text is extended rather than replaced, and without any output the payload
  // stays as it was.
  if (!tail.empty()) {
    payload["stdout_tail"] = tail;
    auto error = payload.find("error");
    if (error == payload.end()) payload["error"] = fmt::format("Activation output:\n{}", tail);
    else if (error->is_string())
      *error = fmt::format("{}\n\nActivation output (last lines):\n{}", error->get<std::string>(), tail);
  }
  report.step(fmt::format("Activation failed: {} ({})", wire::dump(payload), tail));
  return failed(std::move(payload));
}

// Returns once the task is spawned. An Error here means that a run is already active or that the
// task could not start; a failure of the rebuild itself arrives later through the end event.
Result<void> apply_stream(const platform::AppHandle& app, std::string config_dir, std::string host_attr) {
  logging::info(kLog, "[darwin] apply_stream: config_dir={}, host_attr={}", config_dir, host_attr);
  return start_run(app, "apply",
                   [config_dir = std::move(config_dir), host_attr = std::move(host_attr)](
                       const platform::AppHandle& task_app, std::stop_token stop) {
                     // The handle given to the task is used, not the caller's app, which may be
                     // gone by the time this runs.
                     ApplyOutcome outcome = run_darwin_rebuild(task_app, config_dir, host_attr, stop);
                     if (outcome.ok) {
                       logging::info(kLog, "[darwin] darwin-rebuild completed successfully");
                     } else {
                       const auto type = outcome.payload.find("error_type");
                       logging::error(kLog, "[darwin] darwin-rebuild completed with error_type: {}",
                                      type != outcome.payload.end() && type->is_string()
                                          ? type->get<std::string>()
                                          : std::string("generic_error"));
                     }
                     return outcome;
                   });
}

// Activates a path that is already built, so there is no build, no preflight and no log file, and
// the payload carries no log_file. The helper is allowed in every case.
ApplyOutcome run_store_path_activation(const platform::AppHandle& app, const std::string& store_path) {
  emit_chunk(app, "Activating previous nix store...\n");
  auto output = run_activate_with_path(store_path + "/activate", true, ActivationHost::of(app));
  wire::Value payload = wire::Value::object();
  if (!output) {
    logging::error(kLog, "[darwin] activate_store_path_stream error: {}", output.error());
    payload["code"] = -1;
    payload["error"] = fmt::format("Activation failed: {}", output.error().message());
    payload["error_type"] = "generic_error";
    payload["ok"] = false;
    // An Error means that neither route got as far as running the script, hence untouched.
    payload["system_untouched"] = true;
    return failed(std::move(payload));
  }
  for (auto line : output_lines(output->stdout_text))
    if (!line.empty()) emit_chunk(app, std::string(line) + "\n");
  // Set before the branch because success and failure both report the exit code.
  payload["code"] = output->code;
  if (output->success) {
    logging::info(kLog, "[darwin] store path activation succeeded");
    payload["ok"] = true;
    return ApplyOutcome{true, std::move(payload)};
  }
  const auto cls = classify_activate_error(*output);
  logging::error(kLog, "[darwin] store path activation failed (code={}): {}", output->code, cls.message);
  payload["error"] = cls.message;
  payload["error_type"] = std::string(cls.name);
  payload["ok"] = false;
  // As in a rebuild, only a cancelled prompt counts as having changed nothing.
  payload["system_untouched"] = cls.name == "user_cancelled";
  return failed(std::move(payload));
}

Result<void> activate_store_path_stream(const platform::AppHandle& app, std::string store_path) {
  logging::info(kLog, "[darwin] activate_store_path_stream: store_path={}", store_path);
  // Uses the same slot as apply_stream, so a rebuild and a store path activation cannot overlap.
  // The stop token is ignored because this run has no build to interrupt.
  return start_run(app, "activate-store-path",
                   [store_path = std::move(store_path)](const platform::AppHandle& task_app, std::stop_token) {
                     return run_store_path_activation(task_app, store_path);
                   });
}

}  // namespace ravlin::rebuild::darwin
