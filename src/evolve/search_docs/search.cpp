#include "evolve/search_docs/search.hpp"

#include <string.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "evolve/search_docs/fuzzy.hpp"
#include "evolve/search_docs/index_slot.hpp"
#include "logging/log.hpp"
#include "tovik/grep/literal.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::search_docs {

using docs::docs_system::DocsIndex;
using docs::docs_system::DocsOptionEntry;
using docs::docs_system::DocsSource;

namespace {

constexpr std::string_view kNoResults = "SEARCH_DOCS_NO_RESULTS";

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// A text searched for in every entry of a query, with its finder built once.
struct Needle {
  explicit Needle(std::string_view needle)
      : text(needle), finder(std::string(needle), false), pattern(needle), bytes(docs::docs_system::byte_mask(needle)) {}
  bool in(std::string_view hay) const { return finder.find(hay, 0) != tovik::grep::npos; }
  // The fuzzy score in a text whose lowered form holds `text_bytes`: a text
  // lacking one of the needle's bytes cannot hold it in order.
  std::optional<int> fuzzy(std::string_view text, std::string_view text_lower, std::uint64_t text_bytes) const {
    if ((bytes & ~text_bytes) != 0) return std::nullopt;
    return pattern.score(text, text_lower);
  }
  std::string_view text;
  tovik::grep::LiteralFinder finder;
  fuzzy::Pattern pattern;
  std::uint64_t bytes;
};

// Marks the entries whose text (one of the corpus's two texts, with its
// starts) holds the needle: one pass over the whole text. The texts are
// separated by NUL bytes, so a needle without one never spans two entries.
void mark_holders(const Needle& needle, std::string_view texts, const std::vector<std::size_t>& starts,
                  std::vector<std::uint32_t>& marks, std::uint32_t bit) {
  if (needle.text.find('\0') != std::string_view::npos) {
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      if (needle.in(texts.substr(starts[i], starts[i + 1] - 1 - starts[i]))) marks[i] |= bit;
    }
    return;
  }
  std::size_t entry = 0;
  for (std::size_t at = needle.finder.find(texts, 0); at != tovik::grep::npos; at = needle.finder.find(texts, at)) {
    while (starts[entry + 1] <= at) ++entry;
    marks[entry] |= bit;
    at = starts[entry + 1];
  }
}

std::string_view plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

std::uint32_t clamp_limit(std::uint32_t limit) { return std::clamp(limit, 1u, kMaxLimit); }

bool in_filter(const DocsOptionEntry& entry, std::optional<DocsSource> source) {
  return !source || entry.source == *source;
}

// The pieces of the text between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t n = utils::decode_utf8(text, i, c);
    const bool blank = n != 0 && utils::is_unicode_whitespace(c);
    if (n == 0) n = 1;
    if (blank && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// Reading one doc (or listing the docs below a path that is a folder).
std::string read_doc(const DocsIndex& index, std::string_view path, std::optional<DocsSource> source) {
  const std::string wanted = normalize_doc_path(path);
  const std::string prefix = wanted + "/";
  std::vector<const DocsOptionEntry*> matches;
  std::map<std::string_view, std::uint64_t> sub_docs;
  for (const DocsOptionEntry& entry : index.entries) {
    if (!in_filter(entry, source)) continue;
    const std::string key = normalize_doc_path(entry.doc_key);
    if (key == wanted) {
      matches.push_back(&entry);
    } else if (key.starts_with(prefix)) {
      ++sub_docs[entry.doc_key];
    }
  }
  std::string out;
  if (!matches.empty()) {
    std::stable_sort(matches.begin(), matches.end(), [](const DocsOptionEntry* a, const DocsOptionEntry* b) {
      return a->option_path < b->option_path;
    });
    out = fmt::format("{} ({} option{}):\n\noption | type | summary\n", path, matches.size(), plural(matches.size()));
    for (std::size_t i = 0; i < matches.size() && i < kMaxReadRows; ++i) {
      const DocsOptionEntry& entry = *matches[i];
      fmt::format_to(std::back_inserter(out), "{} | {} | {}\n", entry.option_path,
                     entry.option_type ? std::string_view(*entry.option_type) : std::string_view(), entry.summary);
    }
    if (matches.size() > kMaxReadRows) {
      fmt::format_to(std::back_inserter(out), "... {} more options omitted (narrow your read or filter by source)\n",
                     matches.size() - kMaxReadRows);
    }
    return out;
  }
  if (sub_docs.empty()) {
    return fmt::format("{}: no doc found at path '{}'. Use search_docs(query=...) to discover valid doc keys.",
                       kNoResults, path);
  }
  out = fmt::format("'{}' is split into multiple docs. Read one of:\n", path);
  std::size_t number = 0;
  for (const auto& [key, count] : sub_docs) {
    fmt::format_to(std::back_inserter(out), "{}. {} ({} option{})\n", ++number, key, count, plural(count));
  }
  return out;
}

// What the passes over the corpus found for one entry: bit 0 the query in
// the path, then per term one bit for the path and the next for the summary.
using Found = std::uint32_t;
inline constexpr std::size_t kMarkedTerms = 15;  // terms beyond these are searched entry by entry

bool term_in_path(Found found, std::size_t t) { return (found >> (1 + 2 * t)) & 1; }
bool term_in_summary(Found found, std::size_t t) { return (found >> (2 + 2 * t)) & 1; }

// The score of one option for the lowered query `q` and its terms of at
// least two bytes.
std::int32_t score_entry(const DocsOptionEntry& entry, const Needle& q, const std::vector<Needle>& terms, Found found,
                         std::uint64_t path_bytes, std::uint64_t summary_bytes) {
  const std::string_view p = entry.option_path_lower;
  std::int32_t score = 0;
  const bool path_has_q = found & 1;
  if (p == q.text) score += 500;
  if (path_has_q) score += 160;
  // A piece can only hold q when the whole path does.
  const auto pieces = static_cast<std::int32_t>(std::count(p.begin(), p.end(), '.')) + 1;
  if (path_has_q) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = p.find('.', start);
      const std::string_view piece = p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (piece == q.text) {
        score += 250;
      } else if (q.in(piece)) {
        score += 110;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const bool marked = t < kMarkedTerms;
    if (marked ? term_in_path(found, t) : terms[t].in(p)) score += 50;
    if (marked ? term_in_summary(found, t) : terms[t].in(entry.summary_lower)) score += 20;
  }
  score += 2 * pieces;
  if (score <= kFuzzyScoreCeiling) {
    std::int32_t bonus = 0;
    for (const Needle& term : terms) {
      if (const auto s = term.fuzzy(entry.option_path, p, path_bytes)) bonus += std::max(*s, 0) / 8;
      if (const auto s = term.fuzzy(entry.summary, entry.summary_lower, summary_bytes)) bonus += std::max(*s, 0) / 16;
    }
    if (bonus >= 8) score += bonus;
  }
  return score;
}

struct DocGroup {
  std::string_view doc_key{};
  std::string_view best_option_path{};
  std::uint64_t option_count = 0;
  std::int64_t score = 0;
  std::optional<DocsSource> source{};
};

std::string discover(const DocsIndex& index, std::string_view query, std::uint32_t limit,
                     std::optional<DocsSource> source) {
  const std::string q = utils::ascii_lowercase(utils::trim_unicode(query));
  limit = clamp_limit(limit);
  std::vector<std::string_view> terms;
  std::vector<Needle> term_needles;
  for (const std::string_view term : split_whitespace(q)) {
    if (term.size() < 2) continue;
    terms.push_back(term);
    term_needles.emplace_back(term);
  }
  const Needle q_needle(q);

  // What each entry holds: with the index's corpus, one pass over all paths
  // for the query and over all paths and all summaries for each of the first
  // terms; without one, entry by entry.
  const docs::docs_system::DocsCorpus& corpus = index.corpus;
  const bool use_corpus = corpus.covers(index.entries.size());
  std::vector<Found> found(index.entries.size(), 0);
  const std::size_t marked_terms = std::min(term_needles.size(), kMarkedTerms);
  if (use_corpus) {
    mark_holders(q_needle, corpus.paths, corpus.path_starts, found, 1);
    for (std::size_t t = 0; t < marked_terms; ++t) {
      mark_holders(term_needles[t], corpus.paths, corpus.path_starts, found, Found{1} << (1 + 2 * t));
      mark_holders(term_needles[t], corpus.summaries, corpus.summary_starts, found, Found{1} << (2 + 2 * t));
    }
  } else {
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
      const DocsOptionEntry& entry = index.entries[i];
      if (q_needle.in(entry.option_path_lower)) found[i] |= 1;
      for (std::size_t t = 0; t < marked_terms; ++t) {
        if (term_needles[t].in(entry.option_path_lower)) found[i] |= Found{1} << (1 + 2 * t);
        if (term_needles[t].in(entry.summary_lower)) found[i] |= Found{1} << (2 + 2 * t);
      }
    }
  }
  constexpr std::uint64_t kAnyBytes = ~std::uint64_t{0};

  std::vector<DocGroup> groups;
  std::unordered_map<std::string_view, std::size_t> group_of_key;
  std::size_t current = 0;  // the group of the previous entry: files list a doc's options together
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const DocsOptionEntry& entry = index.entries[i];
    if (!in_filter(entry, source)) continue;
    const std::int32_t score =
        score_entry(entry, q_needle, term_needles, found[i], use_corpus ? corpus.path_bytes[i] : kAnyBytes,
                    use_corpus ? corpus.summary_bytes[i] : kAnyBytes);
    if (groups.empty() || groups[current].doc_key != entry.doc_key) {
      auto [it, added] = group_of_key.try_emplace(entry.doc_key, groups.size());
      if (added) groups.push_back(DocGroup{.doc_key = entry.doc_key});
      current = it->second;
    }
    DocGroup& group = groups[current];
    ++group.option_count;
    if (!group.source) group.source = entry.source;
    if (score > group.score) {
      group.score = score;
      group.best_option_path = entry.option_path;
    }
  }
  std::vector<DocGroup> kept;
  for (DocGroup& group : groups) {
    group.score += score_doc_key(group.doc_key, q, terms);
    if (group.score >= kMinDocScore) kept.push_back(group);
  }
  std::sort(kept.begin(), kept.end(), [](const DocGroup& a, const DocGroup& b) {
    return a.score != b.score ? a.score > b.score : a.doc_key < b.doc_key;
  });
  logging::debug(kLogTarget, "[search_docs] key-search query='{}' source={} matched {} docs before truncation", query,
                 docs::docs_system::debug_text(source), kept.size());

  if (kept.empty()) {
    const std::string sets =
        source ? fmt::format("{} ", docs::docs_system::display_text(*source)) : "nix-darwin or home-manager ";
    return fmt::format(
        "{}: query='{}'. No {}docs matched this query. Treat this as definitive and do not retry with similar "
        "wording or different limits.",
        kNoResults, query, sets);
  }
  const std::size_t shown = std::min<std::size_t>(limit, kept.size());
  const std::string set = source ? fmt::format("{} ", docs::docs_system::display_text(*source)) : std::string();
  std::string out =
      fmt::format("Top {} {}doc(s) matching '{}'. Read one with search_docs(path=\"<key>\"):\n", shown, set, query);
  for (std::size_t i = 0; i < shown; ++i) {
    const DocGroup& group = kept[i];
    const std::string tag =
        !source && group.source ? fmt::format(" [{}]", docs::docs_system::display_text(*group.source)) : std::string();
    const std::string example =
        group.best_option_path.empty() ? std::string() : fmt::format(" — e.g. {}", group.best_option_path);
    fmt::format_to(std::back_inserter(out), "{}. {} ({} option{}){}{}\n", i + 1, group.doc_key, group.option_count,
                   plural(group.option_count), tag, example);
  }
  return out;
}

}  // namespace

std::string normalize_doc_path(std::string_view path) {
  std::string out = utils::ascii_lowercase(utils::trim_unicode(path));
  std::string_view view = out;
  if (view.starts_with("./")) view.remove_prefix(2);
  while (view.starts_with('/')) view.remove_prefix(1);
  while (view.ends_with('/')) view.remove_suffix(1);
  if (view.ends_with(".md")) view.remove_suffix(3);
  return std::string(view);
}

std::uint32_t score_doc_key(std::string_view doc_key, std::string_view q, std::span<const std::string_view> terms) {
  const std::size_t slash = doc_key.find('/');
  std::string_view name_view = slash == std::string_view::npos ? doc_key : doc_key.substr(slash + 1);
  while (name_view.ends_with(".md")) name_view.remove_suffix(3);
  const std::string name = utils::ascii_lowercase(name_view);
  std::uint32_t score = 0;
  if (name == q) score += 400;
  if (contains(name, q)) score += 120;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("/.", start);
    const std::string_view piece =
        std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) {
      if (piece == q) {
        score += 250;
      } else if (contains(piece, q)) {
        score += 90;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const std::string_view term : terms) {
    if (term.size() >= 2 && contains(name, term)) score += 40;
  }
  return score;
}

std::string search_docs_index(const DocsIndex& index, std::string_view query, std::optional<std::string_view> path,
                              std::uint32_t limit, std::optional<DocsSource> source) {
  std::string answer;
  if (path && !utils::trim_unicode(*path).empty()) {
    answer = read_doc(index, utils::trim_unicode(*path), source);
  } else if (utils::trim_unicode(query).empty()) {
    answer = "search_docs requires a non-empty `query` (to find docs) or a `path` (to read one)";
  } else {
    answer = discover(index, query, limit, source);
  }
  answer.resize(utils::trim_end_unicode(answer).size());
  return answer;
}

std::string execute_search_docs(const platform::AppHandle& app, std::string_view query,
                                std::optional<std::string_view> path, std::uint32_t limit,
                                std::optional<DocsSource> source) {
  install_static_docs_index_if_needed(app);
  return with_docs_index(app, [&](const DocsIndex* index) -> std::string {
    if (index == nullptr) return "No docs index available";
    return search_docs_index(*index, query, path, limit, source);
  });
}

}  // namespace ravlin::evolve::search_docs
