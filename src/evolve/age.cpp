/*
 * Finds the key file, creates it if it is missing, and asks age-keygen for its public recipient.
 * The surroundings come in through AgeKeyEnvironment, so the lookup itself reads neither the home
 * folder nor SOPS_AGE_KEY_FILE from the process. New and existing keys go through the same
 * derivation step.
 */
#include "evolve/age.hpp"

#include "env/variables.hpp"
#include "process/process.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::age {

namespace fs = std::filesystem;

namespace {

// The child inherits the current environment, with PATH replaced by the search path given. A
// nonzero exit is not turned into an error here; callers check status themselves.
Result<process::Output> run_age_keygen(const AgeKeyEnvironment& environment, std::vector<std::string> args) {
  process::Command command("age-keygen", std::move(args));
  process::Environment env = process::current_environment();
  env["PATH"] = environment.search_path;
  command.env = std::move(env);
  return process::run(command);
}

// The result is copied into a string while the temporary UTF-8 text that the trimmed view points
// into still exists.
std::string trimmed_text(std::string_view bytes) {
  return std::string(utils::trim_unicode(utils::to_valid_utf8(bytes)));
}

// The error_code form does not throw: a missing or unreachable path gives false, and so does a
// folder.
bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Returns a path that may not exist yet only in the last case, the .config default. A file named
// by the environment has to exist already.
Result<fs::path> choose_key_file(const AgeKeyEnvironment& environment, const fs::path& home) {
  if (environment.sops_age_key_file && !environment.sops_age_key_file->empty()) {
    const std::string& value = *environment.sops_age_key_file;
    // Comes before the path checks because a pasted recipient such as "age1..." would otherwise be
    // reported only as a relative path.
    if (utils::is_valid_utf8(value) && value.starts_with("age1")) {
      return fail(
          "SOPS_AGE_KEY_FILE contains an age public recipient; expected an absolute path to an existing private "
          "identity file. Public recipients do not belong in this variable");
    }
    const fs::path path(value);
    if (!path.is_absolute()) {
      return fail(
          "SOPS_AGE_KEY_FILE must be an absolute path to an existing private identity file; refusing to resolve it "
          "relative to the process working directory");
    }
    if (!is_existing_file(path)) {
      return fail(
          "SOPS_AGE_KEY_FILE points to {}, which is not an existing file; refusing to create a private key at an "
          "environment-provided path",
          utils::to_valid_utf8(value));
    }
    return path;
  }
  const fs::path macos_default = home / "Library/Application Support/sops/age/keys.txt";
  const fs::path xdg_default = home / ".config/sops/age/keys.txt";
  if (is_existing_file(macos_default)) return macos_default;
  return xdg_default;
}

}  // namespace

AgeKeyEnvironment AgeKeyEnvironment::of_process() {
  AgeKeyEnvironment environment;
  environment.home = utils::home_dir();
  if (auto value = env::variable("SOPS_AGE_KEY_FILE")) environment.sops_age_key_file = std::move(*value);
  if (auto path = env::variable("PATH")) environment.search_path = std::move(*path);
  return environment;
}

Result<AgeKey> ensure_age_key(const AgeKeyEnvironment& environment) {
  // The home folder is required even when SOPS_AGE_KEY_FILE decides the path.
  if (!environment.home) return fail("Unable to determine home directory");
  const fs::path key_file = TRY(choose_key_file(environment, *environment.home));

  std::error_code ec;
  if (!fs::exists(key_file, ec)) {
    // The folder holds a private key: it is made for the user alone.
    const fs::path folder = key_file.parent_path();
    TRY_CTX(utils::create_private_dirs(folder),
            fmt::format("Failed to create SOPS age key directory at {}", folder.string()));
    // "-o" makes age-keygen write the new identity to the file, so the private key does not pass
    // through this process.
    const auto created = TRY_CTX(run_age_keygen(environment, {"-o", key_file.string()}),
                                 "Failed to run age-keygen. Ensure age is installed and available in PATH");
    if (!created.status.success()) {
      return fail("age-keygen failed while creating {}: {}", key_file.string(), trimmed_text(created.stderr_text));
    }
  }

  // "-y" reads an identity file and prints its recipient.
  const auto derived = TRY_CTX(run_age_keygen(environment, {"-y", key_file.string()}),
                               "Failed to derive age public key from existing key file");
  if (!derived.status.success()) {
    return fail("Failed to derive age public key from {}: {}", key_file.string(), trimmed_text(derived.stderr_text));
  }
  std::string public_key = trimmed_text(derived.stdout_text);
  // A successful exit with blank output still counts as a failure, so an AgeKey never carries an
  // empty recipient.
  if (public_key.empty()) return fail("Derived age public key was empty for {}", key_file.string());
  return AgeKey{std::move(public_key), key_file};
}

}  // namespace ravlin::evolve::age
