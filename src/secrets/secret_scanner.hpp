#pragma once
// The secret scanner: a compiled set of secret-detection rules in the rule
// format of gitleaks. It removes secrets from text and from JSON values
// before a record is written to a session transcript and before feedback
// metadata is sent. Every rule is matched against the original text and the
// union of the secrets they find is redacted, so that no rule can hide
// another's secret; a high-entropy test on token-shaped runs then covers
// what no rule redacted.
//
// Two scanners exist in a process, each built once on first use:
// - the scanner of the compiled-in rules, builtin_scanner(), built by
//   compiled_in_scanner(compiled_in_rules()) and shared by the writers that
//   redact what they store (session transcripts, error logs);
// - the application scanner, SecretScanner::global(), built from the bundle's
//   "resources/gitleaks.toml" and used for feedback metadata.
// Neither falls back to the other. A built scanner is immutable and may be
// used from any number of threads at once; a call on a text of a megabyte
// or more shares its work among threads of its own, joined before it
// returns.

#include <filesystem>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "secrets/keyword_prefilter.hpp"
#include "secrets/regex_engine.hpp"
#include "utils/error.hpp"

namespace ravlin::secrets::secret_scanner {

// The default gitleaks rule set, compiled into the program.
std::string_view compiled_in_rules();

class SecretScanner;

// The scanner of the compiled-in rules, built on first use and shared by
// every writer that redacts what it stores (transcripts, error logs).
std::shared_ptr<const SecretScanner> builtin_scanner();

// The scanner of rule text compiled into the program, as builtin_scanner
// builds it. Such text that does not parse, or holds no usable rule, is a
// fault of the build, never a scanner that redacts nothing: the process ends
// (panic) with a message that says so.
SecretScanner compiled_in_scanner(std::string_view rules_text);

class SecretScanner {
 public:
  static constexpr double kEntropyThreshold = 4.5;
  static constexpr std::string_view kRedacted = "[REDACTED]";
  static constexpr std::string_view kRedactedHighEntropy = "[REDACTED (High Entropy)]";

  // Builds a scanner from rule-file text and the system's own rules (for
  // credentials in URLs). Never fails: text that is not a rule file adds no
  // rule (with a warning); the system's own rules and the entropy pass still
  // redact.
  static SecretScanner from_toml(std::string_view text);

  // As from_toml, but a rule file that does not parse is an error.
  static Result<SecretScanner> try_from_toml(std::string_view text);

  // The application scanner, built on the first call and shared afterwards.
  // `shell_resource_dir` is the shell's resource directory of the
  // application when the shell gives one; otherwise the bundle is found from
  // the running executable. An installation fault (no executable path, no
  // readable rule file, a rule file that does not parse or holds no usable
  // rule) is an error of the calling operation; the scanner then stays
  // unbuilt and the next call tries again. The pointer is never null.
  static Result<const SecretScanner*> global(const std::optional<std::filesystem::path>& shell_resource_dir);
  // The same for an application handle: the shell's resource directory is
  // the one the application holds as its resource directory (managed
  // state), if any.
  static Result<const SecretScanner*> global(const platform::AppHandle& app);

  // (redacted text, whether anything was redacted). Each run of secret text
  // (overlapping finds merged) becomes "[REDACTED]"; a rule's secret is its
  // capture group 1 when that took part in the match and is not repeated,
  // else the whole match (see Rule).
  std::pair<std::string, bool> redact_string(std::string_view text) const;

  // Redacts every string inside a JSON value in place; keys, numbers,
  // booleans and null stay. Sets `changed` when anything was redacted (the
  // caller sets it to false beforehand).
  void recursive_redact(nlohmann::json& value, bool& changed) const;

  // The entropy pass: replaces runs of [A-Za-z0-9+/=_-] of at least 16 bytes
  // whose byte entropy is above `threshold` bits.
  static std::pair<std::string, bool> redact_high_entropy_tokens(std::string_view text, double threshold);

  double entropy_threshold() const { return entropy_threshold_; }
  std::size_t rule_count() const { return rules_.size(); }
  std::vector<std::string> rule_ids() const;
  // The compiled expression of a rule, for inspection.
  const regex_engine::Regex* rule_regex(std::string_view id) const;

  struct Rule {
    std::string id;
    regex_engine::Regex regex;
    // Whether capture group 1, where it takes part in a match, is the
    // secret: the pattern has one outside any repetition. Otherwise the
    // whole match is.
    bool secret_is_group1 = false;
  };
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  friend Result<SecretScanner> load_application_scanner(const std::filesystem::path& resource_dir);
  friend SecretScanner compiled_in_scanner(std::string_view rules_text);
  SecretScanner(std::vector<Rule> rules);
  // The rules of a rule file that compile, in file order.
  static Result<std::vector<Rule>> compile_rule_file(std::string_view text);
  // A scanner of these rules and the system's own.
  static SecretScanner with_own_rules(std::vector<Rule> rules);

  // The rule pass: the spans of the secrets every rule finds in the text,
  // sorted, overlaps merged. The work's memory comes from `memory`, which
  // must be safe to share among threads for a text of a megabyte or more.
  std::pmr::vector<regex_engine::Range> secret_spans(std::string_view text, std::pmr::memory_resource* memory) const;
  // The length below which no token passes the entropy threshold.
  static std::size_t shortest_entropy_token(double threshold);

  std::vector<Rule> rules_;
  keyword_prefilter::KeywordIndex index_;
  double entropy_threshold_ = kEntropyThreshold;
  std::size_t entropy_shortest_ = 0;  // the shortest token the entropy pass may replace
};

// The resource directory of the application: the shell's when it gives one,
// else "Resources" beside the directory of the running executable (the
// bundle's Contents directory).
Result<std::filesystem::path> application_resource_dir(const std::optional<std::filesystem::path>& shell_resource_dir,
                                                       const Result<std::filesystem::path>& executable);

// Reads "resources/gitleaks.toml" below the resource directory and builds
// the application scanner from it.
Result<SecretScanner> load_application_scanner(const std::filesystem::path& resource_dir);

}  // namespace ravlin::secrets::secret_scanner
