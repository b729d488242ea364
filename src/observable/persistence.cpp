/*
 * Loads and saves state through a back-end, and clears unusable files out of the way so that a
 * start from defaults is possible. JsonFile passes its path to the json_io functions, while
 * load_usable combines load and set_aside for any Persistence.
 */
#include "observable/persistence.hpp"

#include "logging/log.hpp"
#include "observable/json_io.hpp"

namespace ravlin::observable::persistence {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ravlin::observable";
}

Result<std::optional<wire::Value>> JsonFile::load() { return json_io::read_json_file(path_); }

Result<void> JsonFile::flush(const wire::Value& value) { return json_io::write_json_file(path_, value); }

Result<std::optional<fs::path>> JsonFile::set_aside() { return json_io::set_aside(path_); }

Result<std::optional<wire::Value>> load_usable(Persistence& backend) {
  auto loaded = backend.load();
  if (loaded) return loaded;
  // Other failures, such as a failed read, go back unchanged and the file stays where it is, since
  // its contents may be fine.
  if (!json_io::is_unusable_contents(loaded.error())) return loaded;
  // Starting from defaults is only safe once the file is out of the way;
  // otherwise the next write would destroy it, so the load fails instead.
  auto moved = backend.set_aside();
  if (!moved) return fail(std::move(moved.error()));
  if (*moved) {
    logging::warn(kTarget, "state file could not be used ({}); moved it to {} and using defaults", loaded.error(),
                  (*moved)->string());
  }
  // The caller sees the same empty result as for a missing file.
  return std::optional<wire::Value>{};
}

namespace detail {

// Unlike load_usable, this logs a failed move instead of returning it, so the caller carries on
// either way. Nothing is logged when there was no file to move.
void report_set_aside(Persistence& backend, const Error& reason) {
  auto moved = backend.set_aside();
  if (!moved) {
    logging::warn(kTarget, "state file could not be used ({}) and could not be moved aside: {}; using defaults", reason,
                  moved.error());
  } else if (*moved) {
    logging::warn(kTarget, "state file could not be used ({}); moved it to {} and using defaults", reason,
                  (*moved)->string());
  }
}

}  // namespace detail

}  // namespace ravlin::observable::persistence
