/*
 * Turns the JSON option lists of nix-darwin and home-manager into one list of entries and a flat
 * corpus prepared for searching. Building the index parses and validates both texts, moves their
 * strings into entries with lower-case copies and a page key, and lets build_corpus derive the
 * rest. The corpus refers to entries by position, so it fits only the list it was built from, in
 * that order. parse_entries is the lenient way in: it logs a bad text and skips bad elements where
 * the index build returns an error.
 */
#include "docs/docs_system.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "embedded/home_manager_docs_json.hpp"
#include "embedded/nix_darwin_docs_json.hpp"
#include "logging/log.hpp"
#include "logging/timer.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::docs::docs_system {

namespace {

// Names the type for "expected a sequence" errors. Both callers have ruled out arrays before they
// ask, so the default branch does not have to name one.
std::string_view kind_of(const wire::Value& value) {
  switch (value.type()) {
    case wire::Value::value_t::null:
      return "null";
    case wire::Value::value_t::boolean:
      return "boolean";
    case wire::Value::value_t::number_integer:
    case wire::Value::value_t::number_unsigned:
      return "integer";
    case wire::Value::value_t::number_float:
      return "floating point";
    case wire::Value::value_t::string:
      return "string";
    case wire::Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The array of an option file; anything else is "not valid JSON".
Result<wire::Value> parse_array(std::string_view json, std::string_view label) {
  auto parsed = wire::parse(json);
  if (!parsed) return fail(std::move(parsed.error()).add_context(fmt::format("{} is not valid JSON", label)));
  if (!parsed->is_array()) {
    return fail(Error(fmt::format("invalid type: {}, expected a sequence", kind_of(*parsed)))
                    .add_context(fmt::format("{} is not valid JSON", label)));
  }
  return std::move(*parsed);
}

// Stops at the first bad element and names it by its zero-based position, so the third one is
// reported as "label[2]". Summary and option_type may be absent, but a null passes only for
// option_type.
Result<void> validate_elements(const wire::Value& array, std::string_view label) {
  if (array.empty()) return fail("{} contains no docs entries", label);
  std::size_t i = 0;
  for (const wire::Value& element : array) {
    if (!element.is_object()) return fail("{}[{}] is not an object", label, i);
    const auto path = element.find("option_path");
    // The order matters: the string reference may be taken only after the element is known to
    // exist and to be a string.
    if (path == element.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
      return fail("{}[{}] has an empty option_path", label, i);
    }
    if (const auto summary = element.find("summary"); summary != element.end() && !summary->is_string()) {
      return fail("{}[{}].summary is not a string", label, i);
    }
    if (const auto type = element.find("option_type");
        type != element.end() && !type->is_string() && !type->is_null()) {
      return fail("{}[{}].option_type is not a string or null", label, i);
    }
    ++i;
  }
  return {};
}

// Moves the strings out of the array, so its texts must not be read afterwards. Unusable elements
// are skipped without a message; an array that passed validate_elements loses none.
void append_entries(wire::Value& array, DocsSource source, std::vector<DocsOptionEntry>& out) {
  out.reserve(out.size() + array.size());
  for (wire::Value& element : array) {
    if (!element.is_object()) continue;
    const auto path = element.find("option_path");
    if (path == element.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
    DocsOptionEntry entry;
    entry.option_path = std::move(path->get_ref<std::string&>());
    if (const auto summary = element.find("summary"); summary != element.end() && summary->is_string()) {
      entry.summary = std::move(summary->get_ref<std::string&>());
    }
    if (const auto type = element.find("option_type"); type != element.end() && type->is_string()) {
      entry.option_type = std::move(type->get_ref<std::string&>());
    }
    entry.option_path_lower = utils::ascii_lowercase(entry.option_path);
    entry.summary_lower = utils::ascii_lowercase(entry.summary);
    // Computed from the entry, because the path in the JSON value has already been moved from.
    entry.doc_key = doc_key(entry.option_path, source);
    entry.source = source;
    out.push_back(std::move(entry));
  }
}

}  // namespace

// This text is also the first part of every doc_key, so changing it changes the keys.
std::string_view display_text(DocsSource source) {
  return source == DocsSource::NixDarwin ? "nix-darwin" : "home-manager";
}

std::string_view debug_name(DocsSource source) { return source == DocsSource::NixDarwin ? "NixDarwin" : "HomeManager"; }

std::string debug_text(std::optional<DocsSource> filter) {
  return filter ? fmt::format("Some({})", debug_name(*filter)) : std::string("None");
}

// Case is ignored but spaces are not: "HM" selects home-manager, " hm" selects nothing.
std::optional<DocsSource> source_from_filter(std::string_view text) {
  const std::string word = utils::ascii_lowercase(text);
  if (word == "nix-darwin" || word == "nixdarwin" || word == "darwin") return DocsSource::NixDarwin;
  if (word == "home-manager" || word == "homemanager" || word == "home" || word == "hm") {
    return DocsSource::HomeManager;
  }
  return std::nullopt;
}

namespace {

// Letters and digits have a bit each, the usual punctuation of option paths
// too; the other bytes share the rest.
constexpr std::array<std::uint8_t, 256> kByteBits = [] {
  std::array<std::uint8_t, 256> bits{};
  // Fills the whole table first with the shared bits 40 to 63; the lines below then overwrite the
  // bytes that get a lower bit. A space (32) and byte 128 both land on bit 48.
  for (int c = 0; c < 256; ++c) bits[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(40 + c % 24);
  for (int c = 'a'; c <= 'z'; ++c) bits[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a');
  // Capitals share the bit of their small letter, so a mask does not depend on ASCII case.
  for (int c = 'A'; c <= 'Z'; ++c) bits[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A');
  // Digits take bits 26 to 35, and the four punctuation marks below fill 36 to 39.
  for (int c = '0'; c <= '9'; ++c) bits[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(26 + c - '0');
  bits['.'] = 36;
  bits['-'] = 37;
  bits['_'] = 38;
  bits['<'] = 39;
  return bits;
}();

void append_text(std::string& out, std::vector<std::size_t>& starts, std::vector<std::uint64_t>& masks,
                 std::string_view text) {
  // The start is noted before the text is added, and the mask leaves out the closing NUL.
  starts.push_back(out.size());
  masks.push_back(byte_mask(text));
  out += text;
  out += '\0';
}

}  // namespace

// Sets one bit per kind of byte: "ab." gives bits 0, 1 and 36. A text that contains a word has all
// bits of the word's mask, so a missing bit rules the word out. The reverse proves nothing, since
// bytes share bits and order is lost.
std::uint64_t byte_mask(std::string_view text) {
  std::uint64_t mask = 0;
  for (const char c : text) mask |= std::uint64_t{1} << kByteBits[static_cast<unsigned char>(c)];
  return mask;
}

// Hashes each pair of neighbouring bytes to 0..255; the top two bits choose the word and the low
// six the bit. "ab" gives 97 * 131 + 98 = 12805, which is 5 after the mask: word 0, bit 5. "ba"
// gives 135: word 2, bit 7. Different pairs can collide, and a text shorter than two bytes sets
// nothing.
BytePairs byte_pairs(std::string_view text) {
  BytePairs pairs{};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned hash = (static_cast<unsigned char>(text[i - 1]) * 131u + static_cast<unsigned char>(text[i])) & 255u;
    pairs[hash >> 6] |= std::uint64_t{1} << (hash & 63);
  }
  return pairs;
}

// Every per-entry vector is filled in the order of the entries, so slot i describes entries[i].
// The written texts get the same separators as the lower-case ones, so one set of starts serves
// both as long as lower-casing keeps the byte length.
DocsCorpus build_corpus(const std::vector<DocsOptionEntry>& entries) {
  DocsCorpus corpus;
  std::size_t path_bytes = 0, summary_bytes = 0;
  for (const DocsOptionEntry& entry : entries) {
    path_bytes += entry.option_path_lower.size() + 1;
    summary_bytes += entry.summary_lower.size() + 1;
  }
  corpus.paths.reserve(path_bytes);
  corpus.summaries.reserve(summary_bytes);
  corpus.written_paths.reserve(path_bytes);
  corpus.written_summaries.reserve(summary_bytes);
  for (auto* v : {&corpus.path_starts, &corpus.summary_starts}) v->reserve(entries.size() + 1);
  for (auto* v : {&corpus.path_bytes, &corpus.summary_bytes}) v->reserve(entries.size());
  for (const DocsOptionEntry& entry : entries) {
    append_text(corpus.paths, corpus.path_starts, corpus.path_bytes, entry.option_path_lower);
    append_text(corpus.summaries, corpus.summary_starts, corpus.summary_bytes, entry.summary_lower);
    (corpus.written_paths += entry.option_path) += '\0';
    (corpus.written_summaries += entry.summary) += '\0';
  }
  // A closing start lets text i end at starts[i + 1] - 1, just before its NUL, for the last entry
  // too. Paths "a.b" and "cd" give 0, 4, 7; no entries give a single 0.
  corpus.path_starts.push_back(corpus.paths.size());
  corpus.summary_starts.push_back(corpus.summaries.size());
  corpus.summary_pairs.reserve(entries.size());
  for (const DocsOptionEntry& entry : entries) corpus.summary_pairs.push_back(byte_pairs(entry.summary_lower));
  corpus.path_pieces.reserve(entries.size());
  for (const DocsOptionEntry& entry : entries) {
    // Dots plus one: "services.nginx.enable" has 3 pieces.
    corpus.path_pieces.push_back(
        static_cast<std::uint32_t>(std::count(entry.option_path.begin(), entry.option_path.end(), '.')) + 1);
  }
  // Entries of one doc key mostly come together: the group of the previous
  // entry is tried before the map.
  std::unordered_map<std::string_view, std::uint32_t> group_of_key;
  // Groups are numbered by first appearance, and each lists its entries in ascending order.
  std::vector<std::vector<std::uint32_t>> groups;
  std::uint32_t current = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view key = entries[i].doc_key;
    // The emptiness test comes first because groups[current] does not exist before the first
    // entry.
    if (groups.empty() || entries[groups[current].front()].doc_key != key) {
      // The size is taken before the group is added, so it is the new group's index. A key seen
      // earlier returns its old number, and that group is continued.
      const auto [it, added] = group_of_key.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
      if (added) groups.emplace_back();
      current = it->second;
    }
    groups[current].push_back(static_cast<std::uint32_t>(i));
  }
  // Flattens the groups into one list with starts: keys A, A, B, A give members 0, 1, 3, 2 and
  // starts 0, 3, 4.
  corpus.group_members.reserve(entries.size());
  corpus.group_starts.reserve(groups.size() + 1);
  for (const auto& members : groups) {
    corpus.group_starts.push_back(corpus.group_members.size());
    corpus.group_members.insert(corpus.group_members.end(), members.begin(), members.end());
  }
  corpus.group_starts.push_back(corpus.group_members.size());
  std::vector<std::uint32_t> by_key(groups.size());
  for (std::uint32_t g = 0; g < by_key.size(); ++g) by_key[g] = g;
  // Each group has a front, because a new one receives its first entry in the same pass.
  const auto key_of = [&](std::uint32_t g) -> std::string_view { return entries[groups[g].front()].doc_key; };
  std::sort(by_key.begin(), by_key.end(), [&](std::uint32_t a, std::uint32_t b) { return key_of(a) < key_of(b); });
  corpus.group_key_ranks.resize(groups.size());
  // Inverts the sorted order, so a group's number leads to its key's rank. Keys c, a, b sort to
  // groups 1, 2, 0 and give ranks 2, 0, 1. Keys differ between groups, so there are no ties.
  for (std::uint32_t rank = 0; rank < by_key.size(); ++rank) corpus.group_key_ranks[by_key[rank]] = rank;
  return corpus;
}

std::size_t DocsIndex::count(DocsSource source) const {
  std::size_t n = 0;
  for (const DocsOptionEntry& entry : entries) n += entry.source == source ? 1 : 0;
  return n;
}

// Options under programs or services get a page per second component: "services.nginx.enable" from
// nix-darwin gives "nix-darwin/services/nginx.md". Others share a page per first component, as
// "system.defaults.dock" gives "nix-darwin/system.md", and so does a bare "programs". An empty
// path or a leading dot goes to index.md.
std::string doc_key(std::string_view option_path, DocsSource source) {
  const std::string_view set = display_text(source);
  const std::size_t first_dot = option_path.find('.');
  const std::string_view first = option_path.substr(0, first_dot);
  if (first.empty()) return fmt::format("{}/index.md", set);
  if ((first == "programs" || first == "services") && first_dot != std::string_view::npos) {
    const std::string_view rest = option_path.substr(first_dot + 1);
    return fmt::format("{}/{}/{}.md", set, first, rest.substr(0, rest.find('.')));
  }
  return fmt::format("{}/{}.md", set, first);
}

Result<void> validate_docs_json(std::string_view json, std::string_view label) {
  const wire::Value array = TRY(parse_array(json, label));
  return validate_elements(array, label);
}

// An empty result can mean a failed parse, a value that is no array, or an array without usable
// elements; only the first two are logged.
std::vector<DocsOptionEntry> parse_entries(std::string_view json, DocsSource source) {
  auto parsed = wire::parse(json);
  std::vector<DocsOptionEntry> entries;
  if (!parsed) {
    logging::error(kLogTarget, "[docs_system] failed to parse {} docs JSON: {}", display_text(source), parsed.error());
    return entries;
  }
  if (!parsed->is_array()) {
    logging::error(kLogTarget, "[docs_system] failed to parse {} docs JSON: invalid type: {}, expected a sequence",
                   display_text(source), kind_of(*parsed));
    return entries;
  }
  append_entries(*parsed, source, entries);
  return entries;
}

Result<DocsIndex> initialize_docs_index_from_strs(std::string_view nix_darwin_json,
                                                  std::string_view home_manager_json) {
  logging::TimerGuard timer("initialize_docs_index_from_strs");
  // Each text is parsed once: validated, then its entries taken from the
  // same parse.
  wire::Value nix_darwin = TRY(parse_array(nix_darwin_json, "nix-darwin docs JSON"));
  TRY_VOID(validate_elements(nix_darwin, "nix-darwin docs JSON"));
  wire::Value home_manager = TRY(parse_array(home_manager_json, "home-manager docs JSON"));
  TRY_VOID(validate_elements(home_manager, "home-manager docs JSON"));
  DocsIndex index;
  append_entries(nix_darwin, DocsSource::NixDarwin, index.entries);
  // Taken between the two appends: nix-darwin entries come first, and the home-manager count is
  // the total minus this.
  const std::size_t darwin_count = index.entries.size();
  append_entries(home_manager, DocsSource::HomeManager, index.entries);
  // Must follow both appends, since starts, groups and ranks cover the complete list.
  index.corpus = build_corpus(index.entries);
  logging::info(kLogTarget, "[docs_system] build docs index with {} nix-darwin + {} home-manager = {} total entries",
                darwin_count, index.entries.size() - darwin_count, index.entries.size());
  return index;
}

std::string_view embedded_snapshot(DocsSource source) {
  return source == DocsSource::NixDarwin ? embedded::nix_darwin_docs_json() : embedded::home_manager_docs_json();
}

}  // namespace ravlin::docs::docs_system
