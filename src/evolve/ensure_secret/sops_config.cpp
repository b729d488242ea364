#include "evolve/ensure_secret/sops_config.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <regex>
#include <unordered_map>
#include <vector>

#include "evolve/file_ops/yaml_documents.hpp"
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

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Whether a scalar reads as text. A quoted or block scalar (non-specific tag
// "!") and one tagged !!str do; a plain one does unless a YAML reader takes it
// for a boolean or a number: the core schema's forms, and the boolean words
// of YAML 1.1, which many readers still follow. (Null is no scalar here.)
bool is_text(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == std::string(kCoreTagPrefix) + "str") return true;
  if (tag != "?" && !tag.empty()) return false;
  static const std::regex not_text(
      "true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF"
      "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return !std::regex_match(node.Scalar(), not_text);
}

bool is_string(const YAML::Node& node, std::string_view value) { return is_text(node) && node.Scalar() == value; }

constexpr std::string_view kUnsupportedAge =
    "Managed SOPS rule has unsupported `age` type; expected sequence or string";

// Writes a document the way it was read as far as its data goes: a quoted
// or block scalar stays quoted (so "0123", '2', 'yes' and "true" stay text),
// a tag stays, a collection keeps its flow or block style, and a node the
// text shares through an anchor stays one shared node (written once, then
// by alias), which also keeps a self-referring node finite. Comments and
// layout are not kept.
class StyledWriter {
 public:
  explicit StyledWriter(std::string_view text) : text_(text) {}

  Result<std::string> write(const YAML::Node& root) {
    note(root);
    emit(root);
    if (!out_.good()) return fail(Error(out_.GetLastError()).add_context("Failed to serialize SOPS config"));
    return std::string(out_.c_str());
  }

 private:
  struct Seen {
    YAML::Node node;
    bool shared = false;
    std::string anchor;
  };

  // The entry of this very node (by identity), or null.
  Seen* find(const YAML::Node& node) {
    const auto bucket = index_.find(node.Mark().pos);
    if (bucket == index_.end()) return nullptr;
    for (std::size_t i : bucket->second)
      if (seen_[i].node.is(node)) return &seen_[i];
    return nullptr;
  }

  // Walks the document once, marking the nodes reached more than once.
  void note(const YAML::Node& node) {
    if (Seen* known = find(node)) {
      known->shared = true;
      return;
    }
    index_[node.Mark().pos].push_back(seen_.size());
    seen_.push_back(Seen{node, false, {}});
    if (node.IsSequence()) {
      for (const YAML::Node& item : node) note(item);
    } else if (node.IsMap()) {
      for (const auto& member : node) {
        note(member.first);
        note(member.second);
      }
    }
  }

  void tag(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    if (tag.empty() || tag == "?" || tag == "!") return;
    if (tag.starts_with(kCoreTagPrefix)) {
      out_ << YAML::SecondaryTag(tag.substr(kCoreTagPrefix.size()));
    } else if (tag.starts_with('!')) {
      out_ << YAML::LocalTag(tag.substr(1));
    } else {
      out_ << YAML::VerbatimTag(tag);
    }
  }

  void scalar(const YAML::Node& node) {
    tag(node);
    if (node.Tag() == "!") {
      // Where the scalar began in the text tells how it was quoted; a block
      // scalar is written double-quoted, which keeps its text exactly.
      const auto at = static_cast<std::size_t>(node.Mark().pos);
      const bool single = node.Mark().pos >= 0 && at < text_.size() && text_[at] == '\'';
      out_ << (single ? YAML::SingleQuoted : YAML::DoubleQuoted);
    }
    out_ << node.Scalar();
  }

  void emit(const YAML::Node& node) {
    if (Seen* known = find(node); known && known->shared) {
      if (!known->anchor.empty()) {
        out_ << YAML::Alias(known->anchor);
        return;
      }
      known->anchor = std::to_string(++anchors_);
      out_ << YAML::Anchor(known->anchor);
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        scalar(node);
        break;
      case YAML::NodeType::Sequence:
        tag(node);
        if (node.Style() == YAML::EmitterStyle::Flow) out_ << YAML::Flow;
        out_ << YAML::BeginSeq;
        for (const YAML::Node& item : node) emit(item);
        out_ << YAML::EndSeq;
        break;
      case YAML::NodeType::Map:
        tag(node);
        if (node.Style() == YAML::EmitterStyle::Flow) out_ << YAML::Flow;
        out_ << YAML::BeginMap;
        for (const auto& member : node) {
          out_ << YAML::Key;
          emit(member.first);
          out_ << YAML::Value;
          emit(member.second);
        }
        out_ << YAML::EndMap;
        break;
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        out_ << YAML::Null;
        break;
    }
  }

  std::string_view text_;
  YAML::Emitter out_;
  std::vector<Seen> seen_;
  std::unordered_map<int, std::vector<std::size_t>> index_;
  std::size_t anchors_ = 0;
};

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
    if (!is_text(age)) return fail(kUnsupportedAge);
    if (age.Scalar() == kAgeKeyPlaceholder) {
      rule["age"] = std::string(key);
      return true;
    }
    if (age.Scalar() == key) return false;
    YAML::Node both(YAML::NodeType::Sequence);
    both.push_back(YAML::Clone(age));  // a copy: the rule's node itself is about to be replaced
    both.push_back(std::string(key));
    rule["age"] = both;
    return true;
  }
  if (!age.IsSequence()) return fail(kUnsupportedAge);
  bool has_placeholder = false;
  bool has_key = false;
  for (const YAML::Node& recipient : age) {
    if (!is_text(recipient)) return fail(kUnsupportedAge);
    has_placeholder = has_placeholder || is_string(recipient, kAgeKeyPlaceholder);
    has_key = has_key || is_string(recipient, key);
  }
  if (has_placeholder) {
    // A list still holding the placeholder is the template's: this key
    // becomes its only recipient.
    rule["age"] = sequence_of(key);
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
    const std::vector<YAML::Node> documents = TRY_CTX(file_ops::yaml_documents(text),
                                                      "Failed to parse SOPS config YAML");
    // Writing back one document would drop the others.
    if (documents.size() > 1)
      return fail("SOPS config holds {} YAML documents; only a configuration of one document can be updated",
                  documents.size());
    if (!documents.empty()) root = documents.front();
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

  std::string written = TRY(StyledWriter(text).write(root));
  if (text.ends_with('\n')) {
    if (!written.ends_with('\n')) written += '\n';
  } else if (written.ends_with('\n')) {
    written.pop_back();
  }
  return written;
}

}  // namespace ravlin::evolve::ensure_secret
