/*
 * Reads each catalogue domain with `defaults export`, flattens its scalars to text in snapshot_of,
 * and asks Nix which keys the host already declares. scan_system_defaults then reports the
 * undeclared rows whose text differs from the factory text under the rules of the row's kind. A
 * reported setting comes back as an option path plus text; split_option_path and find_row lead it
 * to its row again, and convert makes the JSON value. recommend_prompt runs its checks on the same
 * kind of snapshot. Nothing read from the Mac is kept between calls, so a new scan reads it again.
 */
#include "system/scanner.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "process/process.hpp"
#include "system/nix/command.hpp"
#include "system/nix/queries.hpp"
#include "system/plist.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::system::scanner {

namespace {

// A decimal integer with an optional leading "+" or "-"; nothing for an
// empty text, a lone sign, any other character or an overflow.
template <typename Int>
std::optional<Int> parse_integer(std::string_view text) {
  std::string_view body = text;
  // from_chars takes a leading "-" but no "+", so the plus is dropped by hand. The digit check
  // keeps a second sign out: "+48" gives 48, "+-5" gives nothing.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() < '0' || body.front() > '9') return std::nullopt;
  }
  Int value{};
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // check is what refuses "48px".
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number (optional sign, exponent, "inf",
// "infinity" and "nan" in any case); a number too large to hold becomes an
// infinity, as it does when read by strtod.
std::optional<double> parse_double(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::nullopt;
  }
  // from_chars would also accept a NaN with a payload, "nan(...)", so a parenthesis is refused
  // beforehand.
  if (body.empty() || body.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // This goes before the range check: strtod would ignore trailing characters, so they must be
  // refused first. "1e999" is consumed whole, is out of range, and becomes infinity below.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(body).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) { return utils::trim_unicode(text); }

// The shortest text that reads back as the same double, never with an
// exponent: 1.0 gives "1", 0.24 gives "0.24".
std::string real_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation can need over 300 characters: 1e308 alone has 309 digits.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

// The third dot-separated part of the domain's first option: the attribute
// set below system.defaults ("dock" for system.defaults.dock.autohide).
std::string attribute_set_of(const CatalogueDomain& domain) {
  // The domain must have at least one row. In "system.defaults.dock.autohide" the dots at 6 and 15
  // move start to 16, and the next dot at 20 ends "dock". An option with fewer than two dots falls
  // back to the domain's name.
  const std::string_view option = domain.rows.front().nix_option;
  std::size_t start = 0;
  for (int part = 0; part < 2; ++part) {
    const std::size_t dot = option.find('.', start);
    if (dot == std::string_view::npos) return std::string(domain.domain);
    start = dot + 1;
  }
  const std::size_t end = option.find('.', start);
  return std::string(option.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Whether the host's configuration has the attribute set under
// system.defaults at all (a nix-darwin older than the catalogue may lack
// one). Only asked after the set itself failed to evaluate.
Result<bool> has_attribute_set(std::string_view host, std::string_view config_dir, std::string_view attribute_set) {
  const std::string attribute = TRY(nix::host_attribute(host, ".config"));
  auto command = nix::nix_command(config_dir);
  // The set's name is dumped as a JSON string so that it arrives in the Nix expression with its
  // quotes: `builtins.hasAttr "dock" (...)`. The `or { }` makes a configuration without
  // system.defaults answer false instead of failing.
  command.args = {"eval", "--json", "--apply",
                  fmt::format("config: builtins.hasAttr {} (config.system.defaults or {{ }})",
                              wire::dump(wire::Value(std::string(attribute_set)))),
                  attribute};
  const auto out = TRY(nix::run_nix(command));
  if (!out.status.success())
    return fail("nix eval failed with exit code {}: {}", out.status.code.value_or(-1),
                utils::trim_unicode(nix::lossy(out.stderr_text)));
  const std::string_view answer = utils::trim_unicode(out.stdout_text);
  if (answer != "true" && answer != "false") return fail("nix eval printed {}", nix::lossy(answer));
  return answer == "true";
}

// The keys that the host's configuration sets (to anything but null) in
// system.defaults.<attribute set>: none when the host has no such set, an
// error when it cannot be evaluated (else settings it declares would be
// offered for adoption again).
Result<std::set<std::string>> declared_keys(std::string_view host, std::string_view config_dir,
                                            std::string_view attribute_set) {
  const auto failed = [&](std::string_view why) {
    return fail("could not evaluate the declared macOS defaults (system.defaults.{}): {}", attribute_set, why);
  };
  const auto failed_by = [&](const Error& cause) {
    return fail(rephrased(cause, "could not evaluate the declared macOS defaults (system.defaults.{}): {}",
                          attribute_set, cause.message()));
  };
  auto attribute = nix::host_attribute(host, fmt::format(".config.system.defaults.{}", attribute_set));
  if (!attribute) return failed_by(attribute.error());
  auto command = nix::nix_command(config_dir);
  command.args = {"eval", "--json", *attribute};
  const auto out = nix::run_nix(command);
  if (!out) return failed_by(out.error());
  if (!out->status.success()) {
    // Only a clear "no" turns the failure into an empty set. If the set exists, or this second
    // question fails too, the error of the first evaluation is the one reported.
    auto present = has_attribute_set(host, config_dir, attribute_set);
    if (present && !*present) return std::set<std::string>{};
    return failed(fmt::format("nix eval failed with exit code {}: {}", out->status.code.value_or(-1),
                              utils::trim_unicode(nix::lossy(out->stderr_text))));
  }
  const auto text = nix::utf8_output(out->stdout_text);
  if (!text) return failed_by(text.error());
  const auto value = wire::parse(*text);
  if (!value || !value->is_object()) return failed("nix eval printed no JSON object");
  std::set<std::string> keys;
  // A null option is one the configuration leaves unset, so its key stays open for adoption. The
  // JSON keys carry no Nix quotes and so match CatalogueRow::key, dots included.
  for (const auto& [key, v] : value->items())
    if (!v.is_null()) keys.insert(key);
  return keys;
}

}  // namespace

Result<DomainSnapshot> snapshot_of(std::string_view plist_bytes) {
  auto document = plist::Document::parse(plist_bytes);
  if (!document) {
    return fail(
        rephrased(document.error(), "the exported property list does not read: {}", document.error().message()));
  }
  if (document->root().kind() != plist::Kind::Dictionary) return fail("the exported property list is no dictionary");
  DomainSnapshot snapshot;
  // Assignment by key means that, when a binary list repeats a key, a later scalar entry replaces
  // the earlier one.
  for (const auto& [key, node] : document->root().dictionary_items()) {
    switch (node.kind()) {
      case plist::Kind::Boolean:
        snapshot[key] = node.boolean() ? "true" : "false";
        break;
      case plist::Kind::Integer:
        snapshot[key] = node.integer_text();
        break;
      case plist::Kind::Real:
        snapshot[key] = real_text(node.real());
        break;
      case plist::Kind::String:
        snapshot[key] = node.string();
        break;
      default:
        break;  // arrays, dictionaries, data, dates: not settings we compare
    }
  }
  return snapshot;
}

Result<DomainSnapshot> read_domain(std::string_view domain) {
  const auto failed = [&](std::string_view why) {
    return fail("could not read the macOS defaults of {}: {}", domain, why);
  };
  const auto failed_by = [&](const Error& cause) {
    return fail(rephrased(cause, "could not read the macOS defaults of {}: {}", domain, cause.message()));
  };
  const auto out = process::run(process::Command("defaults", {"export", std::string(domain), "-"}));
  if (!out) return failed_by(out.error());
  if (!out->status.success()) {
    // A domain that nothing ever wrote holds no settings.
    const std::string complaint(utils::trim_unicode(nix::lossy(out->stderr_text)));
    // This test comes before the general failure because `defaults` also exits with an error for
    // an unwritten domain.
    if (complaint.find("does not exist") != std::string::npos) return DomainSnapshot{};
    return failed(complaint.empty()
                      ? fmt::format("defaults exited with code {}", out->status.code.value_or(-1))
                      : fmt::format("defaults exited with code {}: {}", out->status.code.value_or(-1), complaint));
  }
  auto snapshot = snapshot_of(out->stdout_text);
  if (!snapshot) return failed_by(snapshot.error());
  return std::move(*snapshot);
}

std::string normalize_bool(std::string_view text) {
  std::string lower(trimmed(text));
  // Only ASCII letters are lowered, which is enough for the three words compared below: " YES "
  // gives "true", while "2" and an empty text give "false".
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "1" || lower == "yes" || lower == "true" ? "true" : "false";
}

bool differs_from_default(const CatalogueRow& row, std::string_view current) {
  // This must come before the switch, where the marker text would be parsed as a value: a Boolean
  // row would read it as "false" and miss a stored "false". Here any text that is not blank counts
  // as a difference.
  if (row.default_text == kNoFactoryValue) return !trimmed(current).empty();
  switch (row.kind) {
    case ValueKind::Boolean:
      return normalize_bool(current) != normalize_bool(row.default_text);
    case ValueKind::Integer:
    case ValueKind::IntegerChoice:
      // Comparing numbers makes "+48" equal to "48". Text that does not parse, or overflows 64
      // bits, counts as 0 on either side.
      return parse_integer<std::int64_t>(trimmed(current)).value_or(0) !=
             parse_integer<std::int64_t>(trimmed(row.default_text)).value_or(0);
    case ValueKind::Float:
      // The tolerance absorbs rounding from single precision: 0.24 stored as a float reads back as
      // about 0.23999999, which is no difference, while 0.5 against 0.24 is one.
      return std::fabs(parse_double(trimmed(current)).value_or(0.0) -
                       parse_double(trimmed(row.default_text)).value_or(0.0)) > 0.001;
    case ValueKind::Text:
      return trimmed(current) != trimmed(row.default_text);
  }
  return false;
}

Result<shared_types::SystemDefaultsScan> scan_system_defaults(std::string_view host, std::string_view config_dir) {
  shared_types::SystemDefaultsScan scan;
  for (const auto& domain : catalogue()) {
    // A failure in either read ends the whole scan, and the findings of earlier domains are
    // dropped with it.
    const DomainSnapshot snapshot = TRY(read_domain(domain.domain));
    const std::set<std::string> declared = TRY(declared_keys(host, config_dir, attribute_set_of(domain)));
    for (const auto& row : domain.rows) {
      // Declared rows are skipped before the count: with 2 of the Dock's 22 rows declared, that
      // domain adds 20.
      if (declared.contains(std::string(row.key))) continue;
      ++scan.total_scanned;
      const auto current = snapshot.find(std::string(row.key));
      // A missing key means that macOS uses its own value. Keys holding arrays are missing as
      // well, since snapshot_of leaves them out, so such a row is counted but not reported.
      if (current == snapshot.end() || !differs_from_default(row, current->second)) continue;
      scan.defaults.push_back(shared_types::SystemDefault{row.nix_option, std::string(row.label),
                                                          std::string(row.category), current->second,
                                                          std::string(row.default_text)});
    }
  }
  return scan;
}

std::optional<std::pair<std::string_view, std::string_view>> split_option_path(std::string_view option) {
  bool quoted = false;
  std::optional<std::size_t> last_dot;
  for (std::size_t i = 0; i < option.size(); ++i) {
    // Each double quote flips the state, so dots inside a quoted attribute are passed over, as are
    // those after a quote that is never closed.
    if (option[i] == '"') quoted = !quoted;
    else if (option[i] == '.' && !quoted) last_dot = i;
  }
  if (!last_dot) return std::nullopt;
  // Both views point into the caller's text and must not outlive it.
  return std::pair{option.substr(0, *last_dot), option.substr(*last_dot + 1)};
}

const CatalogueRow* find_row(std::string_view parent_path, std::string_view last_attribute) {
  for (const auto& domain : catalogue()) {
    for (const auto& row : domain.rows) {
      const auto parts = split_option_path(row.nix_option);
      // Quotes are part of the comparison: a dotted attribute matches only when last_attribute
      // still has them. The returned pointer leads into the static catalogue, so the caller must
      // not free it.
      if (parts && parts->first == parent_path && parts->second == last_attribute) return &row;
    }
  }
  return nullptr;
}

namespace {

wire::Value convert(const CatalogueRow& row, std::string_view current) {
  const std::string_view text = trimmed(current);
  // Null is kept for settings without a factory value; an empty text on another Boolean row
  // becomes false instead.
  if (row.default_text == kNoFactoryValue && text.empty()) return nullptr;
  // The fallback takes the untrimmed text, so its surrounding spaces survive, and makes it valid
  // UTF-8, which a JSON string requires.
  const wire::Value as_text = utils::to_valid_utf8(current);
  switch (row.kind) {
    case ValueKind::Boolean:
      return normalize_bool(current) == "true";
    case ValueKind::Integer:
      if (const auto n = parse_integer<std::int64_t>(text)) return *n;
      return as_text;
    case ValueKind::Float:
      // JSON has no infinity or NaN, so those stay text.
      if (const auto d = parse_double(text); d && std::isfinite(*d)) return *d;
      return as_text;
    case ValueKind::IntegerChoice:
      // The option takes the label, not the number: "2" on the AppleFnUsageType row gives "Show
      // Emoji & Symbols", while "7" matches no choice and stays the text "7".
      if (const auto n = parse_integer<std::int32_t>(text)) {
        for (const auto& choice : row.choices)
          if (choice.value == *n) return std::string(choice.label);
      }
      return as_text;
    case ValueKind::Text:
      return as_text;
  }
  return as_text;
}

}  // namespace

wire::Value system_default_current_value_to_json(std::string_view current_value, std::string_view parent_path,
                                                 std::string_view last_attribute) {
  const CatalogueRow* row = find_row(parent_path, last_attribute);
  if (row == nullptr) return utils::to_valid_utf8(current_value);
  return convert(*row, current_value);
}

Result<wire::Value> adoptable_default_value(const shared_types::SystemDefault& chosen) {
  const auto parts = split_option_path(chosen.nix_key);
  // An option without a dot outside quotes is treated like an unknown one. Unlike
  // system_default_current_value_to_json, there is no fallback to plain text here.
  const CatalogueRow* row = parts ? find_row(parts->first, parts->second) : nullptr;
  if (row == nullptr) return fail("'{}' is not a catalogued macOS default", utils::to_valid_utf8(chosen.nix_key));
  return convert(*row, chosen.current_value);
}

Result<std::optional<shared_types::RecommendedPrompt>> recommend_prompt() {
  // The keys are views into the static suggestions, which outlive this map.
  std::map<std::string_view, DomainSnapshot> snapshots;
  for (const auto& suggestion : prompt_suggestions()) {
    for (const auto& condition : suggestion.conditions) {
      auto it = snapshots.find(condition.domain);
      // A domain is read when a condition first needs it, so an early suggestion spares the later
      // reads.
      if (it == snapshots.end()) it = snapshots.emplace(condition.domain, TRY(read_domain(condition.domain))).first;
      const auto value = it->second.find(std::string(condition.key));
      // A missing key fails the condition even when "false" is expected: with
      // NSAutomaticSpellingCorrectionEnabled unset, disable_autocorrect is still suggested.
      const bool holds = value != it->second.end() &&
                         normalize_bool(value->second) == normalize_bool(condition.expected);
      if (!holds)
        return std::optional(
            shared_types::RecommendedPrompt{std::string(suggestion.id), std::string(suggestion.prompt_text)});
    }
  }
  return std::nullopt;
}

}  // namespace ravlin::system::scanner
