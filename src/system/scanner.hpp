#pragma once
// The macOS defaults scanner: compares the Mac's user defaults with a
// built-in catalogue of the settings nix-darwin manages under
// `system.defaults`, and reports the ones that the configuration does not
// declare yet and whose value differs from the factory value, so that the
// user can adopt them. It also suggests one prompt for the agent from six
// checks of current settings, and turns a reported value into the JSON value
// of its Nix option.
//
// Everything blocks (child processes); callers run it on a blocking worker.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared_types/system_defaults.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::system::scanner {

inline constexpr std::string_view kLogTarget = "ravlin::system::scanner";

// The default text of a setting that macOS leaves unset.
inline constexpr std::string_view kNoFactoryValue = "__NULL__";

// How a setting's values are compared and converted.
enum class ValueKind { Boolean = 0, Integer = 1, Float = 2, Text = 3, IntegerChoice = 4 };

struct Choice {
  std::int32_t value;
  std::string_view label;
};

struct CatalogueRow {
  std::string_view key;    // the defaults key inside the domain
  std::string nix_option;  // full option path, e.g. system.defaults.dock.autohide
  std::string_view label;
  std::string_view category;
  std::string_view default_text;  // kNoFactoryValue when macOS has none
  std::vector<Choice> choices;    // only for IntegerChoice rows
  ValueKind kind = ValueKind::Boolean;
};

struct CatalogueDomain {
  std::string_view domain;  // e.g. "com.apple.dock"
  std::vector<CatalogueRow> rows;
};

// The 18 domains with their 138 rows, in catalogue order.
const std::vector<CatalogueDomain>& catalogue();

struct PromptCondition {
  std::string_view domain;
  std::string_view key;
  std::string_view expected;
};

struct PromptSuggestion {
  std::string_view id;
  std::string_view prompt_text;
  std::vector<PromptCondition> conditions;
};

// The six suggestions, in the order they are tried.
const std::vector<PromptSuggestion>& prompt_suggestions();

// A domain's scalar top-level values as text, by key.
using DomainSnapshot = std::map<std::string, std::string>;

// Runs `defaults export <domain> -` (found on this process's PATH) and reads
// the property list it prints. Booleans become "true"/"false", integers their
// decimal text, reals the shortest text that reads back as the same number
// (no exponent, no fraction for whole numbers), strings themselves; arrays,
// dictionaries, data and dates are left out. A domain that `defaults` says
// does not exist is empty; any other failure ("could not read the macOS
// defaults of <domain>: ...") is an error, never an empty snapshot.
Result<DomainSnapshot> read_domain(std::string_view domain);

// The snapshot of a property list's text, as read_domain makes it; fails for
// text that is no property list or whose top level is no dictionary.
Result<DomainSnapshot> snapshot_of(std::string_view plist_bytes);

// "true" for "1", "yes" and "true" (trimmed, any case); "false" otherwise.
std::string normalize_bool(std::string_view text);

// Whether a current value differs from the row's factory value.
bool differs_from_default(const CatalogueRow& row, std::string_view current);

// Reads the Mac's defaults and the host's declared `system.defaults` (one
// `nix eval` per domain in the configuration directory) and reports the
// undeclared settings that differ from their factory values, in catalogue
// order. `totalScanned` counts the undeclared rows. A domain that cannot be
// read or a declared set that cannot be evaluated fails the scan ("could not
// evaluate the declared macOS defaults (system.defaults.<set>): ..."); an
// attribute set the host's nix-darwin does not have declares nothing.
Result<shared_types::SystemDefaultsScan> scan_system_defaults(std::string_view host, std::string_view config_dir);

// Splits an option path at its last "." outside double quotes:
// system.defaults.NSGlobalDomain."com.apple.swipescrolldirection" gives
// (system.defaults.NSGlobalDomain, "com.apple.swipescrolldirection") with its
// quotes. Nothing when there is no such dot.
std::optional<std::pair<std::string_view, std::string_view>> split_option_path(std::string_view option);

// The catalogue row whose option splits into exactly these two parts (the
// first in catalogue order), or null.
const CatalogueRow* find_row(std::string_view parent_path, std::string_view last_attribute);

// The JSON value for the option: converted by the row's kind, JSON null for
// an empty value of a setting without factory value, and the text itself as
// a JSON string when no row matches or the text does not convert.
wire::Value system_default_current_value_to_json(std::string_view current_value, std::string_view parent_path,
                                                 std::string_view last_attribute);

// For adopting a setting the front end sends back: only options of the
// catalogue are accepted (fails with "'<option>' is not a catalogued macOS
// default"), and the value is converted by the row's kind.
Result<wire::Value> adoptable_default_value(const shared_types::SystemDefault& chosen);

// The first suggestion that one of its conditions does not hold for, or
// nothing when every check holds. Reads each domain at most once per call;
// a domain that cannot be read is the error.
Result<std::optional<shared_types::RecommendedPrompt>> recommend_prompt();

}  // namespace ravlin::system::scanner
