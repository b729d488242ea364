#include "secrets/secret_scanner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <iterator>

#include <toml++/toml.h>

#include "embedded/gitleaks_toml.hpp"
#include "logging/log.hpp"
#include "logging/timer.hpp"
#include "platform/executable.hpp"
#include "platform/resources.hpp"
#include "secrets/re2_ascii.hpp"
#include "utils/text.hpp"

namespace ravlin::secrets::secret_scanner {

namespace {

constexpr std::string_view kTarget = "ravlin::secrets::secret_scanner";

// Rules whose patterns go through the ASCII rewrite before anything else.
constexpr std::array<std::string_view, 3> kRewriteFirst = {"pypi-upload-token", "vault-batch-token",
                                                           "generic-api-key"};

// The part of a gitleaks rule file the scanner reads; other keys are ignored.
struct GitleaksRule {
  std::string id;
  std::optional<std::string> regex;
  std::optional<std::string> path;
};

Result<std::optional<std::string>> optional_string(const toml::table& t, std::string_view key, std::size_t index) {
  const toml::node* n = t.get(key);
  if (!n) return std::optional<std::string>{};
  if (!n->is_string()) return fail("invalid type for `{}` of rule {}: expected a string", key, index);
  return std::optional<std::string>{n->as_string()->get()};
}

Result<std::vector<GitleaksRule>> parse_config(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column);
  }
  const toml::node* rules = doc.get("rules");
  if (!rules) return fail("missing field `rules`");
  const toml::array* list = rules->as_array();
  if (!list) return fail("invalid type for `rules`: expected an array of tables");
  std::vector<GitleaksRule> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table* t = (*list)[i].as_table();
    if (!t) return fail("invalid type for rule {}: expected a table", i);
    GitleaksRule rule;
    auto id = TRY(optional_string(*t, "id", i));
    if (!id) return fail("missing field `id` in rule {}", i);
    rule.id = std::move(*id);
    rule.regex = TRY(optional_string(*t, "regex", i));
    rule.path = TRY(optional_string(*t, "path", i));
    out.push_back(std::move(rule));
  }
  return out;
}

struct CompiledRule {
  std::string id;
  regex_engine::Regex regex;
};

std::optional<CompiledRule> compile_rule(const GitleaksRule& rule) {
  if (!rule.regex) {
    // A rule that only matches file paths has nothing to look for in text.
    if (!rule.path) logging::warn(kTarget, "Skipping gitleaks rule without regex: {}", rule.id);
    return std::nullopt;
  }
  const std::string& pattern = *rule.regex;
  if (std::find(kRewriteFirst.begin(), kRewriteFirst.end(), rule.id) != kRewriteFirst.end()) {
    if (auto rewritten = re2_ascii::ascii_rewrite(pattern)) {
      if (auto compiled = regex_engine::Regex::compile(*rewritten))
        return CompiledRule{rule.id, std::move(*compiled)};
    }
  }
  auto compiled = regex_engine::Regex::compile(pattern);
  if (compiled) return CompiledRule{rule.id, std::move(*compiled)};
  const std::string e1 = compiled.error().message();
  auto rewritten = re2_ascii::ascii_rewrite(pattern);
  if (!rewritten) {
    logging::warn(kTarget, "Skipping gitleaks rule with invalid regex: {} ({})", rule.id, e1);
    return std::nullopt;
  }
  auto second = regex_engine::Regex::compile(*rewritten);
  if (!second) {
    logging::warn(kTarget, "Skipping gitleaks rule with invalid regex: {} (original: {}, ascii rewrite: {})", rule.id,
                  e1, second.error().message());
    return std::nullopt;
  }
  logging::debug(kTarget, "Compiled ASCII rewrite for gitleaks rule: {} (original error: {})", rule.id, e1);
  return CompiledRule{rule.id, std::move(*second)};
}

// The bytes of a token of the entropy pass: A-Z a-z 0-9 + - / = _.
constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                     c == '+' || c == '-' || c == '/' || c == '=' || c == '_';
  return t;
}();
bool is_token_byte(unsigned char c) { return kTokenByte[c]; }

double byte_entropy(std::string_view token) {
  std::array<std::uint32_t, 256> counts{};
  for (char c : token) ++counts[static_cast<unsigned char>(c)];
  const double n = static_cast<double>(token.size());
  double h = 0;
  for (std::uint32_t c : counts) {
    if (c == 0) continue;
    double p = c / n;
    h -= p * std::log2(p);
  }
  return h;
}

// A path's parent as the bundle layout needs it: none for an empty path or a
// root, the empty path for a lone relative name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// The application scanner, built once per process.
std::atomic<const SecretScanner*> SECRET_SCANNER{nullptr};
std::mutex g_build_mutex;

}  // namespace

std::string_view compiled_in_rules() { return embedded::gitleaks_toml(); }

SecretScanner::SecretScanner(std::vector<Rule> rules) : rules_(std::move(rules)) {
  std::vector<keyword_prefilter::Footprint> footprints;
  footprints.reserve(rules_.size());
  for (Rule& r : rules_) {
    keyword_prefilter::Footprint fp = keyword_prefilter::analyze(r.regex.pattern());
    // A rule whose matches have no length bound is searched from where its
    // keywords occur, when the engine can do that search.
    if (fp.reach && !fp.max_bytes && !fp.max_newlines && !r.regex.prepare_start_search(*fp.reach)) fp.reach.reset();
    footprints.push_back(std::move(fp));
  }
  index_ = keyword_prefilter::KeywordIndex(std::move(footprints));
}

Result<SecretScanner> SecretScanner::try_from_toml(std::string_view text) {
  auto config = TRY(parse_config(text));
  std::vector<Rule> rules;
  for (const GitleaksRule& r : config) {
    if (auto compiled = compile_rule(r)) rules.push_back(Rule{std::move(compiled->id), std::move(compiled->regex)});
  }
  return SecretScanner(std::move(rules));
}

SecretScanner SecretScanner::from_toml(std::string_view text) {
  auto scanner = try_from_toml(text);
  if (scanner) return std::move(*scanner);
  logging::warn(kTarget, "Failed to parse gitleaks config: {}", scanner.error().message());
  return SecretScanner({});
}

std::vector<std::string> SecretScanner::rule_ids() const {
  std::vector<std::string> ids;
  for (const Rule& r : rules_) ids.push_back(r.id);
  return ids;
}

const regex_engine::Regex* SecretScanner::rule_regex(std::string_view id) const {
  for (const Rule& r : rules_)
    if (r.id == id) return &r.regex;
  return nullptr;
}

namespace {

// Replaces each target range (sorted, disjoint) of `text` by `with`, in
// place where it can: a large text is not copied for every rule that
// redacts something.
void replace_ranges(std::string& text, const std::vector<regex_engine::Range>& targets, std::string_view with) {
  const auto w = static_cast<std::ptrdiff_t>(with.size());
  auto delta = [&](const regex_engine::Range& t) { return w - static_cast<std::ptrdiff_t>(t.end - t.begin); };
  // Front to back works while the text never grew so far; back to front
  // while it never shrank so far from the end.
  std::ptrdiff_t sum = 0, most = 0;
  for (const auto& t : targets) most = std::max(most, sum += delta(t));
  const std::ptrdiff_t total = sum;
  sum = 0;
  std::ptrdiff_t least = 0;
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) least = std::min(least, sum += delta(*it));
  const std::size_t old_size = text.size();
  const std::size_t new_size = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(old_size) + total);

  if (most <= 0) {
    char* d = text.data();
    std::size_t write = targets.front().begin, read = targets.front().begin;
    for (const auto& t : targets) {
      const std::size_t keep = t.begin - read;
      std::memmove(d + write, d + read, keep);
      write += keep;
      std::memcpy(d + write, with.data(), with.size());
      write += with.size();
      read = t.end;
    }
    std::memmove(d + write, d + read, old_size - read);
    text.resize(new_size);
  } else if (least >= 0) {
    text.resize(new_size);
    char* d = text.data();
    std::size_t write = new_size, read = old_size;
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
      const std::size_t keep = read - it->end;
      write -= keep;
      std::memmove(d + write, d + it->end, keep);
      write -= with.size();
      std::memcpy(d + write, with.data(), with.size());
      read = it->begin;
    }
  } else {
    std::string out;
    out.reserve(new_size);
    std::size_t last = 0;
    for (const auto& t : targets) {
      out.append(text, last, t.begin - last);
      out += with;
      last = t.end;
    }
    out.append(text, last, std::string::npos);
    text.swap(out);
  }
}

}  // namespace

std::optional<std::string> SecretScanner::apply_rules(std::string_view input) const {
  using Mode = keyword_prefilter::SearchPlan::Mode;
  // The text is copied only once a rule replaces something.
  std::optional<std::string> owned;
  std::string_view text = input;
  std::optional<keyword_prefilter::KeywordIndex::Scan> scan;
  std::vector<regex_engine::Range> targets;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (!scan) scan = index_.scan(text);
    keyword_prefilter::SearchPlan plan = scan->plan(i);
    if (plan.mode == Mode::Skip) continue;
    if (plan.mode == Mode::Everywhere) plan.ranges = {regex_engine::Range{0, text.size()}};
    const regex_engine::Regex& regex = rules_[i].regex;
    // One pass over the text per rule, going on after each match: a later
    // secret is still found, and a match on text that is already
    // "[REDACTED]" cannot make the pass loop.
    targets.clear();
    std::size_t pos = 0;
    bool engine_gave_up = false;
    for (const regex_engine::Range& r : plan.ranges) {
      for (std::size_t from = std::max(r.begin, pos); from <= r.end; from = pos) {
        auto found = plan.mode == Mode::Starts ? regex.find_starting_in(text, from, r.end)
                                               : regex.find(text, from, r.end);
        if (!found) {
          engine_gave_up = true;  // ends this rule for this text; earlier finds stand
          break;
        }
        if (!*found) break;
        const regex_engine::Match& m = **found;
        regex_engine::Range t = m.group1 ? *m.group1 : m.whole;
        std::string_view target = text.substr(t.begin, t.end - t.begin);
        if (!target.empty() && target != kRedacted) targets.push_back(t);
        pos = m.whole.end > m.whole.begin ? m.whole.end : m.whole.end + 1;
      }
      if (engine_gave_up) break;
    }
    if (targets.empty()) continue;
    if (!owned) owned.emplace(input);
    replace_ranges(*owned, targets, kRedacted);
    text = *owned;
    index_.update(*scan, text, targets, kRedacted);
  }
  return owned;
}

std::pair<std::string, bool> SecretScanner::redact_string(std::string_view text) const {
  if (auto redacted = apply_rules(text)) return {std::move(*redacted), true};
  return redact_high_entropy_tokens(text, entropy_threshold_);
}

void SecretScanner::recursive_redact(nlohmann::json& value, bool& changed) const {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      std::string& s = value.get_ref<std::string&>();
      if (auto redacted = apply_rules(s)) {
        s = std::move(*redacted);
        changed = true;
        return;
      }
      auto [text, replaced] = redact_high_entropy_tokens(s, entropy_threshold_);
      if (replaced) {
        s = std::move(text);
        changed = true;
      }
      return;
    }
    case nlohmann::json::value_t::array:
      for (auto& element : value) recursive_redact(element, changed);
      return;
    case nlohmann::json::value_t::object:
      for (auto& [key, member] : value.items()) recursive_redact(member, changed);
      return;
    default:
      return;  // null, booleans and numbers are never secrets here
  }
}

std::pair<std::string, bool> SecretScanner::redact_high_entropy_tokens(std::string_view text, double threshold) {
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;  // text[0, copied) is already in `out`
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_byte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_token_byte(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.size() < 16) continue;
    // n bytes hold at most log2(n) bits each: a shorter token cannot pass
    // the threshold, so its counts need not be taken.
    if (std::log2(static_cast<double>(token.size())) < threshold - 1e-9) continue;
    if (byte_entropy(token) <= threshold) continue;
    out.append(text.substr(copied, start - copied));
    out += kRedactedHighEntropy;
    copied = i;
    replaced = true;
  }
  if (!replaced) return {std::string(text), false};
  out.append(text.substr(copied));
  return {std::move(out), true};
}

Result<std::filesystem::path> application_resource_dir(const std::optional<std::filesystem::path>& shell_resource_dir,
                                                       const Result<std::filesystem::path>& executable) {
  if (shell_resource_dir) return *shell_resource_dir;
  if (!executable) return fail("Failed to get resource directory");
  auto macos_dir = parent_of(*executable);
  if (!macos_dir) return fail("binary has a parent directory (Contents/MacOS)");
  auto contents_dir = parent_of(*macos_dir);
  if (!contents_dir) return fail("binary grandparent directory (Contents)");
  return *contents_dir / "Resources";
}

Result<SecretScanner> load_application_scanner(const std::filesystem::path& resource_dir) {
  const std::filesystem::path file = resource_dir / "resources" / "gitleaks.toml";
  std::error_code ec;
  std::ifstream in(file, std::ios::binary);
  if (!in || std::filesystem::is_directory(file, ec)) return fail("Could not read gitleaks.toml from bundle");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || utils::to_valid_utf8(text) != text) return fail("Could not read gitleaks.toml from bundle");
  logging::info(kTarget, "[secret_scanner] initialized secrets scanner");
  // What this scanner guards is sent off the machine: a rule file that
  // leaves it without rules must stop the sending, not let text through
  // unredacted.
  auto scanner = SecretScanner::try_from_toml(text);
  if (!scanner) {
    logging::warn(kTarget, "Failed to parse gitleaks config: {}", scanner.error().message());
    return fail("Failed to parse gitleaks config: {}", scanner.error().message());
  }
  if (scanner->rule_count() == 0) {
    logging::warn(kTarget, "gitleaks.toml holds no usable rule");
    return fail("gitleaks.toml holds no usable rule");
  }
  return scanner;
}

Result<const SecretScanner*> SecretScanner::global(const std::optional<std::filesystem::path>& shell_resource_dir) {
  if (const SecretScanner* built = SECRET_SCANNER.load(std::memory_order_acquire)) return built;
  // Concurrent first users wait here for the one build.
  std::lock_guard lock(g_build_mutex);
  if (const SecretScanner* built = SECRET_SCANNER.load(std::memory_order_acquire)) return built;
  logging::TimerGuard timer("SecretScanner::global");
  std::filesystem::path dir = TRY(application_resource_dir(shell_resource_dir, platform::current_executable()));
  SecretScanner scanner = TRY(load_application_scanner(dir));
  // Kept for the life of the process.
  const SecretScanner* built = new SecretScanner(std::move(scanner));
  SECRET_SCANNER.store(built, std::memory_order_release);
  return built;
}

Result<const SecretScanner*> SecretScanner::global(const platform::AppHandle& app) {
  if (auto given = app.try_state<platform::ResourceDirectory>()) return global(given->path);
  return global(std::nullopt);
}

}  // namespace ravlin::secrets::secret_scanner
