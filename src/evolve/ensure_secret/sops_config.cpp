#include "evolve/ensure_secret/sops_config.hpp"

#include <yaml-cpp/yaml.h>

#include "utils/text.hpp"

namespace ravlin::evolve::ensure_secret {

namespace {

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool is_string(const YAML::Node& node, std::string_view value) {
  return node.IsScalar() && node.Scalar() == value;
}

YAML::Node sequence_of(std::string_view key) {
  YAML::Node sequence(YAML::NodeType::Sequence);
  sequence.push_back(std::string(key));
  return sequence;
}

// Makes the key a recipient of the managed rule's "age"; whether it changed.
Result<bool> add_recipient(YAML::Node rule, std::string_view key) {
  YAML::Node age = rule["age"];
  if (!age.IsDefined() || age.IsNull()) {
    rule["age"] = sequence_of(key);
    return true;
  }
  if (age.IsScalar()) {
    if (age.Scalar() == kAgeKeyPlaceholder) {
      rule["age"] = std::string(key);
      return true;
    }
    if (age.Scalar() == key) return false;
    YAML::Node both(YAML::NodeType::Sequence);
    both.push_back(age.Scalar());
    both.push_back(std::string(key));
    rule["age"] = both;
    return true;
  }
  if (!age.IsSequence()) return fail("Managed SOPS rule has unsupported `age` type; expected sequence or string");
  bool has_placeholder = false;
  bool has_key = false;
  for (const YAML::Node& recipient : age) {
    has_placeholder = has_placeholder || is_string(recipient, kAgeKeyPlaceholder);
    has_key = has_key || is_string(recipient, key);
  }
  if (has_placeholder) {
    // The placeholder stands for this key; the other recipients stay.
    YAML::Node replaced(YAML::NodeType::Sequence);
    bool placed = has_key;
    for (const YAML::Node& recipient : age) {
      if (is_string(recipient, kAgeKeyPlaceholder)) {
        if (!placed) replaced.push_back(std::string(key));
        placed = true;
      } else {
        replaced.push_back(recipient);
      }
    }
    rule["age"] = replaced;
    return true;
  }
  if (has_key) return false;
  age.push_back(std::string(key));
  return true;
}

}  // namespace

std::string new_sops_config(std::string_view public_key) {
  return fmt::format("creation_rules:\n  - path_regex: {}\n    age:\n      - {}\n", kManagedPathRegex, public_key);
}

Result<std::string> updated_sops_config(std::string_view text, std::string_view public_key) {
  if (count_occurrences(text, kAgeKeyPlaceholder) == 1) {
    std::string replaced(text);
    replaced.replace(replaced.find(kAgeKeyPlaceholder), kAgeKeyPlaceholder.size(), public_key);
    return replaced;
  }

  YAML::Node root;
  if (!utils::trim_unicode(text).empty()) {
    try {
      root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
      return fail(Error(e.what()).add_context("Failed to parse SOPS config YAML"));
    }
  }
  if (!root.IsDefined() || root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) return fail("SOPS config root must be a YAML mapping object");

  bool changed = false;
  YAML::Node rules = root["creation_rules"];
  if (!rules.IsDefined() || rules.IsNull()) {
    root["creation_rules"] = YAML::Node(YAML::NodeType::Sequence);
    rules = root["creation_rules"];
    changed = true;
  }
  if (!rules.IsSequence()) return fail("`creation_rules` must be a YAML sequence");

  std::optional<YAML::Node> managed;
  for (YAML::Node rule : rules) {
    if (rule.IsMap() && is_string(rule["path_regex"], kManagedPathRegex)) {
      managed = rule;
      break;
    }
  }
  if (!managed) {
    YAML::Node rule(YAML::NodeType::Map);
    rule["path_regex"] = std::string(kManagedPathRegex);
    rule["age"] = sequence_of(public_key);
    rules.push_back(rule);
    changed = true;
  } else if (TRY(add_recipient(*managed, public_key))) {
    changed = true;
  }
  if (!changed) return std::string(text);

  YAML::Emitter out;
  out << root;
  if (!out.good()) return fail("Failed to serialize SOPS config");
  std::string written = out.c_str();
  if (text.ends_with('\n')) {
    if (!written.ends_with('\n')) written += '\n';
  } else if (written.ends_with('\n')) {
    written.pop_back();
  }
  return written;
}

}  // namespace ravlin::evolve::ensure_secret
