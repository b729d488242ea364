#pragma once
// The user's own age identity, for which the agent's secret tool encrypts
// secrets: its key file is found (or created with `age-keygen`) and its
// public recipient derived.
//
// The key file is SOPS_AGE_KEY_FILE when that is set and not empty (an
// absolute path to an existing file; a key is never created at a path taken
// from the environment), else the first existing of
// "Library/Application Support/sops/age/keys.txt" and
// ".config/sops/age/keys.txt" in the home folder, else a new key at the
// latter. A key file that exists is never overwritten.

#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace ravlin::evolve::age {

struct AgeKey {
  std::string public_key;  // the age recipient, "age1..."
  std::filesystem::path key_file;
  bool operator==(const AgeKey&) const = default;
};

// What the lookup reads from its surroundings.
struct AgeKeyEnvironment {
  std::optional<std::filesystem::path> home;
  // The raw value of SOPS_AGE_KEY_FILE (not necessarily valid UTF-8).
  std::optional<std::string> sops_age_key_file;
  // Where `age-keygen` is looked for (the inherited PATH).
  std::string search_path;

  // This process's home folder, SOPS_AGE_KEY_FILE and PATH.
  static AgeKeyEnvironment of_process();
};

// The recipient and key file of the user's age identity; runs `age-keygen`
// and waits for it. Every failure is an error value (see the .cpp for the
// texts); nothing is logged.
Result<AgeKey> ensure_age_key(const AgeKeyEnvironment& environment = AgeKeyEnvironment::of_process());

}  // namespace ravlin::evolve::age
