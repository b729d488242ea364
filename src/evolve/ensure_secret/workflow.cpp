/*
 * Takes a named secret from arguments to an encrypted, edited file in one fixed order: check the
 * name, obtain the age key, write the SOPS configuration, place the secret file, encrypt it, run
 * the editor session, then wire it into a Nix file if asked. The first failing step ends the run,
 * and what earlier steps wrote stays on disk. A repeated call takes the same path: an existing
 * secret file is kept, and sops reporting it as already encrypted counts as success. One stop
 * token serves both sops runs.
 */
#include "evolve/ensure_secret/workflow.hpp"

#include <condition_variable>
#include <mutex>

#include "evolve/ensure_secret/inject.hpp"
#include "evolve/ensure_secret/sops_config.hpp"
#include "evolve/file_ops/file_ops.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::ensure_secret {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ends in a space because the reader's own message is appended directly after it.
constexpr std::string_view kInvalidArguments =
    "ensure_secret: invalid arguments. Expected { name, inject?: { type, file, target }, scaffold?: { type?, keys? } } "
    "where inject.type is one of nixEnv|nix_env|nix-env|nixFile|nix_file|nix-file|serviceBinding|service_binding|"
    "service-binding and scaffold.type is one of raw|envFile|env_file|env-file|yamlMap|yaml_map|yaml-map. ";

// How long a cancelled editor session gets to clean up before it is killed.
constexpr auto kTerminateGrace = 5s;

// The link itself is looked at, not its target, so a dangling link counts as existing. An error
// such as a denied permission is reported as "does not exist".
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The name becomes part of "secrets/<name>.yaml" and "/run/secrets/<name>", so a slash is refused:
// "db/pass" fails, "db_pass" passes. The ranges compare single bytes, which also refuses every
// non-ASCII letter.
Result<void> validate_name(const std::string& name) {
  if (name.empty()) return fail("ensure_secret: name must not be empty");
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
    if (!allowed) return fail("ensure_secret: invalid name '{}'. Allowed characters: A-Z a-z 0-9 - _ .", name);
  }
  return {};
}

// Creates or rewrites the repository's SOPS configuration (also when its
// text stays the same).
Result<void> write_sops_config(const fs::path& root, std::string_view public_key) {
  // With both files present the dotted one wins; with neither, the dotted one is created.
  const char* name = entry_exists(root / ".sops.yaml")  ? ".sops.yaml"
                     : entry_exists(root / "sops.yaml") ? "sops.yaml"
                                                        : ".sops.yaml";
  // Kept for messages only, so that they name the file in the root even when a link leads
  // elsewhere.
  const fs::path shown = root / name;
  // The file is found by name in the root; a link there must not lead the
  // write out of the repository.
  const fs::path path = TRY(file_ops::resolve_path_in_dir_allow_create(root, name));
  TRY_VOID(file_ops::reject_nested_repository_path(root, path, name, "write SOPS config"));
  std::string text;
  if (!entry_exists(path)) {
    text = new_sops_config(public_key);
  } else {
    auto existing = utils::read_file(path);
    if (!existing) {
      return fail(Error(existing.error())
                      .add_context(fmt::format("Failed to read existing SOPS config at {}", shown.string())));
    }
    if (!utils::is_valid_utf8(*existing)) {
      return fail(Error("stream did not contain valid UTF-8")
                      .add_context(fmt::format("Failed to read existing SOPS config at {}", shown.string())));
    }
    // A configuration that cannot be merged returns here, before the write, and so stays as it
    // was.
    text = TRY(updated_sops_config(*existing, public_key));
  }
  // A rewrite keeps the file's permission bits; a new file gets 0644.
  if (auto written = utils::write_file_atomic(path, text, utils::existing_mode(path, 0644)); !written) {
    return fail(Error(written.error()).add_context(fmt::format("Failed to write SOPS config at {}", shown.string())));
  }
  return {};
}

// Places the secret file, with the skeleton when it is new.
Result<void> create_secret_file(const fs::path& root, const std::string& rel_path, const std::string& initial) {
  // Resolution comes first because the nested repository check and the folder creation both work
  // on the place a link leads to, not on the path as given.
  auto resolved = file_ops::resolve_path_in_dir_allow_create(root, rel_path);
  if (!resolved) return fail(Error(resolved.error()).add_context(fmt::format("Invalid secret path '{}'", rel_path)));
  TRY_VOID(file_ops::reject_nested_repository_path(root, *resolved, rel_path, "create secret file"));
  const fs::path dir = resolved->parent_path();
  if (auto made = utils::create_private_dirs(dir); !made) {
    return fail(Error(made.error()).add_context(fmt::format("Failed to create secret directory {}", dir.string())));
  }
  // An existing file may already hold an encrypted value, which the skeleton would replace, so it
  // is left alone.
  if (entry_exists(*resolved)) return {};
  // Only the owner may read or write the new file.
  if (auto written = utils::write_file_atomic(*resolved, initial, 0600); !written) {
    return fail(Error(written.error())
                    .add_context(fmt::format("Failed to create initial secret file at {}", resolved->string())));
  }
  return {};
}

// Both sops runs are built here, so they share the key file, the environment and the working
// directory. The directory matters twice: the secret's path is relative to the root, and sops
// looks for its configuration from there.
process::Command sops_command(const fs::path& root, const WorkflowEnvironment& environment, const fs::path& key_file,
                              std::vector<std::string> args) {
  process::Command command("sops", std::move(args));
  command.cwd = root;
  // A copy, so the key file set next overrides an inherited SOPS_AGE_KEY_FILE for this command
  // alone.
  command.env = environment.process;
  (*command.env)["SOPS_AGE_KEY_FILE"] = key_file.string();
  return command;
}

Result<void> encrypt(const fs::path& root, const std::string& rel_path, const WorkflowEnvironment& environment,
                     const fs::path& key_file) {
  auto output = process::run(sops_command(root, environment, key_file, {"--encrypt", "--in-place", rel_path}),
                             environment.cancel);
  if (!output) {
    return fail(Error(output.error()).add_context("Failed to run sops --encrypt --in-place. Ensure sops is installed"));
  }
  if (output->status.success()) return {};
  // The output may hold arbitrary bytes; it is made valid UTF-8 before it is searched and put into
  // a message.
  const std::string said = utils::to_valid_utf8(output->stderr_text);
  // An earlier call encrypted the file already: sops says so, in words only.
  if (said.find("already being encrypted") != std::string::npos ||
      said.find("already contain such an entry called 'sops'") != std::string::npos) {
    return {};
  }
  return fail("sops --encrypt --in-place failed for {} (SOPS_AGE_KEY_FILE={}): {}", rel_path, key_file.string(),
              utils::trim_unicode(said));
}

// Waits for the session; a cancel asks it to end (so that `sops` can remove
// what it decrypted), then kills it.
Result<process::ExitStatus> wait_for_session(process::Child& child, std::stop_token cancel) {
  // The mutex guards no data and nobody notifies the variable. They exist because a wait that a
  // stop token can interrupt needs both; the wait serves as a sleep between checks.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  bool terminated = false;
  // Has no meaning until `terminated` is set. A cancel at second 10 sends SIGTERM and moves the
  // deadline to second 15; the first check from then on that still finds the child running sends
  // SIGKILL.
  auto deadline = std::chrono::steady_clock::now();
  while (true) {
    // Asked before any signal is sent, so a child that has already ended gives its real status
    // instead of being killed.
    auto status = TRY(child.try_wait());
    if (status) return *status;
    if (cancel.stop_requested() && !terminated) {
      child.kill(SIGTERM);
      terminated = true;
      deadline = std::chrono::steady_clock::now() + kTerminateGrace;
    }
    if (terminated && std::chrono::steady_clock::now() >= deadline) {
      child.kill(SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait only collects the ended child.
      return child.wait();
    }
    // Wakes at once on a cancel, otherwise checks the child again shortly.
    if (terminated) {
      // Once a stop is requested, a wait on the token returns at once and the loop would spin. The
      // plain wait keeps the 20 ms pause during the grace period.
      cv.wait_for(lock, 20ms, [] { return false; });
    } else {
      cv.wait_for(lock, cancel, 20ms, [] { return false; });
    }
  }
}

Result<void> edit_session(const fs::path& root, const std::string& rel_path, const WorkflowEnvironment& environment,
                          const fs::path& key_file) {
  process::Command command = sops_command(root, environment, key_file, {rel_path});
  command.own_process_group = false;  // the terminal's foreground stays with the session
  auto child = process::Child::spawn(command, process::Stdio::Inherit, process::Stdio::Inherit,
                                     process::Stdio::Inherit);
  if (!child) return fail(Error(child.error()).add_context("Failed to run sops editor session"));
  const process::ExitStatus status = TRY(wait_for_session(*child, environment.cancel));
  // A session that still ends with success after a cancel counts as finished; only an unsuccessful
  // one is reported as cancelled.
  if (environment.cancel.stop_requested() && !status.success()) {
    return fail("sops editor session for {} was cancelled", rel_path);
  }
  if (!status.success()) {
    return fail("sops editor session failed for {} (SOPS_AGE_KEY_FILE={})", rel_path, key_file.string());
  }
  return {};
}

}  // namespace

const wire::RecordInfo<EnsureSecretResult>& wire_info(wire::Tag<EnsureSecretResult>) {
  using R = EnsureSecretResult;
  // Built on the first call and shared by later ones. The JSON name differs from the member only
  // for `runtime_path`.
  static const auto info = wire::record<R>("EnsureSecretResult", "A secret that exists and is ready to use.",
                                           {
                                               wire::field<&R::name>("name"),
                                               wire::field<&R::path>("path"),
                                               wire::field<&R::runtime_path>("runtimePath"),
                                               wire::field<&R::status>("status"),
                                           });
  return info;
}

WorkflowEnvironment WorkflowEnvironment::of_process(std::stop_token cancel) {
  return {age::AgeKeyEnvironment::of_process(), process::current_environment(), std::move(cancel)};
}

// Without keys the file gets a single empty "value". For the keys A and B, an env file becomes one
// block text, "value: |" followed by the indented lines "A=" and "B="; every other type gives two
// top-level entries, each an empty string.
std::string skeleton(const std::optional<SecretScaffold>& scaffold) {
  if (!scaffold || !scaffold->keys || scaffold->keys->empty()) return "value: \"\"\n";
  std::string out;
  if (scaffold->type == SecretScaffoldType::EnvFile) {
    out = "value: |\n";
    for (const std::string& key : *scaffold->keys) out += "  " + key + "=\n";
    return out;
  }
  for (const std::string& key : *scaffold->keys) out += key + ": \"\"\n";
  return out;
}

Result<EnsureSecretResult> execute_ensure_secret(const fs::path& root, const wire::Value& args, bool auto_format,
                                                 const gitignore::GitignoreChecker* checker,
                                                 const WorkflowEnvironment& environment) {
  auto read = read_args(args);
  if (!read) return fail(rephrased(read.error(), "{}{}", kInvalidArguments, read.error().message()));
  const EnsureSecretArgs& call = *read;
  // Checked before the key step and before any file is written, since the paths below are built
  // from the name.
  TRY_VOID(validate_name(call.name));
  const age::AgeKey key = TRY(age::ensure_age_key(environment.age));
  TRY_VOID(write_sops_config(root, key.public_key));

  const std::string rel_path = "secrets/" + call.name + ".yaml";
  TRY_VOID(create_secret_file(root, rel_path, skeleton(call.scaffold)));
  // Encryption comes before the session, so the user's value is entered into a file that sops
  // already manages and is not first saved there as plain text.
  TRY_VOID(encrypt(root, rel_path, environment, key.key_file));
  TRY_VOID(edit_session(root, rel_path, environment, key.key_file));
  // Wired in last, so a failed or cancelled session leaves the Nix configuration without a
  // reference to this secret.
  if (call.inject) TRY_VOID(inject_secret(root, call.name, rel_path, *call.inject, auto_format, checker));
  return EnsureSecretResult{call.name, rel_path, "/run/secrets/" + call.name, "ready"};
}

}  // namespace ravlin::evolve::ensure_secret
