#include "evolve/search_docs/search.hpp"

#include <algorithm>
#include <array>
#include <cstring>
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

// Fuzzy matching: a term's score counts an eighth in the option path and a
// sixteenth in the summary (a negative one as nothing), and an option's
// fuzzy points count only when they reach kMinFuzzyBonus in all.
constexpr std::int32_t kMinFuzzyBonus = 8;
std::int32_t path_points(int score) { return std::max(score, 0) / 8; }
std::int32_t summary_points(int score) { return std::max(score, 0) / 16; }
std::int32_t counted_bonus(std::int32_t bonus) { return bonus >= kMinFuzzyBonus ? bonus : 0; }

// Doc names are short: a plain search beats setting up a scan for rare bytes.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A text searched for in every entry of a query, with its finder built once.
// Needles and the texts they are searched in are lowered, so a finder that
// folds ASCII case finds the same places; it is the faster one, scanning
// for two of the needle's rarer bytes at once.
struct Needle {
  explicit Needle(std::string_view needle)
      : text(needle),
        finder(std::string(needle), true),
        pattern(needle),
        bytes(docs::docs_system::byte_mask(needle)),
        pairs(docs::docs_system::byte_pairs(needle)) {}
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
  docs::docs_system::BytePairs pairs;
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
// least two bytes, fuzzy matching left out. `pieces` is the number of pieces
// of the option path.
std::int32_t base_score(std::string_view p, std::string_view summary_lower, const Needle& q,
                        const std::vector<Needle>& terms, Found found, std::uint32_t pieces) {
  std::int32_t score = 0;
  const bool path_has_q = found & 1;
  if (p == q.text) score += 500;
  if (path_has_q) score += 160;
  // A piece can only hold q when the whole path does.
  if (path_has_q) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = p.find('.', start);
      const std::string_view piece = p.substr(start,
                                              dot == std::string_view::npos ? std::string_view::npos : dot - start);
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
    if (marked ? term_in_summary(found, t) : terms[t].in(summary_lower)) score += 20;
  }
  score += 2 * static_cast<std::int32_t>(pieces);
  return score;
}

// What fuzzy matching of the terms adds to an option whose score without it
// is at most kFuzzyScoreCeiling.
std::int32_t fuzzy_bonus(const DocsOptionEntry& entry, const std::vector<Needle>& terms, std::uint64_t path_bytes,
                         std::uint64_t summary_bytes) {
  std::int32_t bonus = 0;
  for (const Needle& term : terms) {
    if (const auto s = term.fuzzy(entry.option_path, entry.option_path_lower, path_bytes)) bonus += path_points(*s);
    if (const auto s = term.fuzzy(entry.summary, entry.summary_lower, summary_bytes)) bonus += summary_points(*s);
  }
  return counted_bonus(bonus);
}

std::uint32_t count_pieces(std::string_view path) {
  return static_cast<std::uint32_t>(std::count(path.begin(), path.end(), '.')) + 1;
}

// The score of one option.
std::int32_t score_entry(const DocsOptionEntry& entry, const Needle& q, const std::vector<Needle>& terms, Found found,
                         std::uint32_t pieces, std::uint64_t path_bytes, std::uint64_t summary_bytes) {
  const std::int32_t score = base_score(entry.option_path_lower, entry.summary_lower, q, terms, found, pieces);
  return score <= kFuzzyScoreCeiling ? score + fuzzy_bonus(entry, terms, path_bytes, summary_bytes) : score;
}

struct DocGroup {
  std::string_view doc_key{};
  std::string_view best_option_path{};
  std::uint64_t option_count = 0;
  std::int64_t score = 0;
  std::optional<DocsSource> source{};
};

// A discovery query ready to score options: the lowered query, its terms of
// at least two bytes, and their needles.
struct Query {
  explicit Query(std::string_view query) : q(utils::ascii_lowercase(utils::trim_unicode(query))), q_needle(q) {
    for (const std::string_view term : split_whitespace(q)) {
      if (term.size() < 2) continue;
      terms.push_back(term);
      term_needles.emplace_back(term);
    }
  }
  std::string q;
  Needle q_needle;
  std::vector<std::string_view> terms;
  std::vector<Needle> term_needles;
};

// The listed docs of a query: the first `limit` of those scoring at least
// kMinDocScore, best first, and how many score that much.
struct Ranking {
  std::vector<DocGroup> shown;
  std::size_t matched = 0;
};

bool ranks_before(const DocGroup& a, const DocGroup& b) {
  return a.score != b.score ? a.score > b.score : a.doc_key < b.doc_key;
}

// Scores every option, then every doc: the plain way, for an index without
// a corpus and for queries the corpus passes do not take (a needle holding a
// NUL byte, more terms than are marked).
Ranking rank_every_doc(const DocsIndex& index, const Query& query, std::uint32_t limit,
                       std::optional<DocsSource> source) {
  const std::vector<Needle>& term_needles = query.term_needles;
  const Needle& q_needle = query.q_needle;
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
    const std::int32_t score = score_entry(entry, q_needle, term_needles, found[i],
                                           use_corpus ? corpus.path_pieces[i] : count_pieces(entry.option_path_lower),
                                           use_corpus ? corpus.path_bytes[i] : kAnyBytes,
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
  Ranking ranking;
  for (DocGroup& group : groups) {
    group.score += score_doc_key(group.doc_key, query.q, query.terms);
    if (group.score >= kMinDocScore) ranking.shown.push_back(group);
  }
  std::sort(ranking.shown.begin(), ranking.shown.end(), ranks_before);
  ranking.matched = ranking.shown.size();
  if (ranking.shown.size() > limit) ranking.shown.resize(limit);
  return ranking;
}

// The most an option's score can be when its score without fuzzy matching
// lies in [low, high] and fuzzy matching adds at most `bonus` (a bonus below
// kMinFuzzyBonus counts nothing; none is added above kFuzzyScoreCeiling).
std::int32_t score_ceiling(std::int32_t low, std::int32_t high, std::int32_t bonus) {
  if (low > kFuzzyScoreCeiling || bonus < kMinFuzzyBonus) return high;
  return std::max(high, std::min(high, kFuzzyScoreCeiling) + bonus);
}

// The same ranking over the index's corpus, scoring only the options that
// can change it. One pass per needle over all paths gives every option's
// score without fuzzy matching and without the terms in its summary; the
// terms in the summary and fuzzy matching can only add to it, by no more than
// 20 per term whose bytes and byte pairs the summary holds and each term's
// best possible fuzzy score in each text holding its bytes. That bounds every option's
// score, and every doc's, from below and above.
//
// Docs are then taken best bound first: a doc whose bound is still open is
// scored and goes back with its score; a doc that comes first with its score
// is listed. Only scores that can reach a floor are worked out: the listing
// threshold, or the score the limit-th doc is sure to reach when that is
// higher (a doc below it cannot be listed). An option is scored in steps,
// fuzzy matching of the path, then the terms in the summary, then fuzzy
// matching of the summary, and dropped once its bound falls below what it
// must reach. `count_matched` asks for the number of docs scoring at least
// kMinDocScore as well, which scores the docs whose bounds leave it open.
Ranking rank_by_bounds(const DocsIndex& index, const Query& query, std::uint32_t limit,
                       std::optional<DocsSource> source, bool count_matched) {
  const docs::docs_system::DocsCorpus& corpus = index.corpus;
  const std::vector<Needle>& terms = query.term_needles;
  const std::size_t entry_count = index.entries.size();
  std::vector<Found> found(entry_count, 0);
  // A needle with a byte that no path holds is in none.
  std::uint64_t path_bytes = 0;
  for (const std::uint64_t bytes : corpus.path_bytes) path_bytes |= bytes;
  if ((query.q_needle.bytes & ~path_bytes) == 0) {
    mark_holders(query.q_needle, corpus.paths, corpus.path_starts, found, 1);
  }
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if ((terms[t].bytes & ~path_bytes) != 0) continue;
    mark_holders(terms[t], corpus.paths, corpus.path_starts, found, Found{1} << (1 + 2 * t));
  }
  // The most each term's fuzzy score can add for a path and for a summary.
  std::vector<std::int32_t> path_ceiling;
  std::vector<std::int32_t> summary_ceiling;
  for (const Needle& term : terms) {
    const std::int32_t best = std::max(term.pattern.max_score(), 0);
    path_ceiling.push_back(path_points(best));
    summary_ceiling.push_back(summary_points(best));
  }
  const auto path_may_hold = [&](std::size_t t, std::size_t i) {
    return (terms[t].bytes & ~corpus.path_bytes[i]) == 0;
  };
  const auto summary_may_hold = [&](std::size_t t, std::size_t i) {
    return (terms[t].bytes & ~corpus.summary_bytes[i]) == 0;
  };
  // Whether summary i may hold term t as a whole: it holds all its bytes and
  // all its byte pairs.
  const auto summary_may_contain = [&](std::size_t t, std::size_t i) {
    return summary_may_hold(t, i) && docs::docs_system::holds_pairs(corpus.summary_pairs[i], terms[t].pairs);
  };

  // Whether summary i holds term t. The finder scans 16 starts at a time
  // and tries the starts past its last full step one by one; the range it
  // is given is rounded up so that its steps end where the range does. It
  // runs on into the texts after the summary (the corpus holds them end to
  // end; a needle has no NUL byte, so no occurrence spans two), and an
  // occurrence found there is not one in this summary.
  const auto summary_holds = [&](std::size_t t, std::size_t i) {
    const Needle& term = terms[t];
    const std::size_t begin = corpus.summary_starts[i];
    const std::size_t length = corpus.summary_starts[i + 1] - 1 - begin;
    if (length < term.text.size()) return false;
    const std::size_t starts = (length - term.text.size() + 1 + 15) / 16 * 16;
    const std::size_t range = std::min(starts + term.text.size() - 1, corpus.summaries.size() - begin);
    const std::size_t at = term.finder.find(std::string_view(corpus.summaries).substr(begin, range), 0);
    return at != tovik::grep::npos && at + term.text.size() <= length;
  };

  struct Bounds {
    std::int32_t base = 0;        // the score without fuzzy matching and without the terms in the summary
    std::int32_t in_summary = 0;  // the most the terms in the summary add
    std::int32_t high = 0;        // the most the score can be
  };
  std::vector<Bounds> bounds(entry_count);
  struct Doc {
    DocGroup group;
    std::size_t members_begin = 0;
    std::size_t members_end = 0;
    std::int64_t low = 0;   // the best option's score without fuzzy matching and the summary's terms
    std::int64_t high = 0;  // the most the best option's score can be
    std::int64_t doc_score = 0;
    std::uint32_t key_rank = 0;  // the doc key's place in byte order
    bool scored = false;         // group.score is the doc's score
    std::int64_t below = 0;      // when not scored but above 0: the doc scores less than this
  };
  std::vector<Doc> docs;
  docs.reserve(corpus.group_starts.size());
  for (std::size_t g = 0; g + 1 < corpus.group_starts.size(); ++g) {
    Doc doc{.group = {},
            .members_begin = corpus.group_starts[g],
            .members_end = corpus.group_starts[g + 1],
            .key_rank = corpus.group_key_ranks[g]};
    for (std::size_t m = doc.members_begin; m < doc.members_end; ++m) {
      const std::uint32_t i = corpus.group_members[m];
      const DocsOptionEntry& entry = index.entries[i];
      if (!in_filter(entry, source)) continue;
      if (doc.group.option_count++ == 0) {
        doc.group.doc_key = entry.doc_key;
        doc.group.source = entry.source;
      }
      Bounds& b = bounds[i];
      b.base = base_score(corpus.path_lower(i), corpus.summary_lower(i), query.q_needle, terms, found[i],
                          corpus.path_pieces[i]);
      std::int32_t bonus = 0;
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (path_may_hold(t, i)) bonus += path_ceiling[t];
        if (summary_may_hold(t, i)) bonus += summary_ceiling[t];
        if (summary_may_contain(t, i)) b.in_summary += 20;
      }
      b.high = score_ceiling(b.base, b.base + b.in_summary, bonus);
      doc.low = std::max<std::int64_t>(doc.low, b.base);
      doc.high = std::max<std::int64_t>(doc.high, b.high);
    }
    if (doc.group.option_count == 0) continue;
    doc.doc_score = score_doc_key(doc.group.doc_key, query.q, query.terms);
    docs.push_back(doc);
  }

  // The score of option i when it reaches `target`, else nothing.
  const auto score_option = [&](std::size_t i, std::int64_t target) -> std::optional<std::int32_t> {
    const Bounds& b = bounds[i];
    std::int32_t path_bonus = 0;
    std::int32_t summary_bonus = 0;  // the most, until worked out
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (path_may_hold(t, i)) {
        if (const auto s = terms[t].pattern.score(corpus.path(i), corpus.path_lower(i))) {
          path_bonus += path_points(*s);
        }
      }
      if (summary_may_hold(t, i)) summary_bonus += summary_ceiling[t];
    }
    if (score_ceiling(b.base, b.base + b.in_summary, path_bonus + summary_bonus) < target) return std::nullopt;
    std::int32_t base = b.base;
    if (b.in_summary > 0) {
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (summary_may_contain(t, i) && summary_holds(t, i)) base += 20;
      }
    }
    if (score_ceiling(base, base, path_bonus + summary_bonus) < target) return std::nullopt;
    if (base > kFuzzyScoreCeiling) return base;
    summary_bonus = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (!summary_may_hold(t, i)) continue;
      if (const auto s = terms[t].pattern.score(corpus.summary(i), corpus.summary_lower(i))) {
        summary_bonus += summary_points(*s);
      }
    }
    return base + counted_bonus(path_bonus + summary_bonus);
  };

  // Scores the doc when its score reaches `floor`: its best option is the
  // first one with the highest score. An option cannot be it when it stays
  // below the floor, below another option's score without the fuzzy and
  // summary parts, or not above the best score so far.
  const auto score_doc = [&](Doc& doc, std::int64_t floor) {
    const std::int64_t need = std::max(floor - doc.doc_score, doc.low);
    std::int32_t best = 0;
    for (std::size_t m = doc.members_begin; m < doc.members_end; ++m) {
      const std::uint32_t i = corpus.group_members[m];
      if (!in_filter(index.entries[i], source)) continue;
      const std::int64_t target = std::max<std::int64_t>(need, best + 1);
      if (bounds[i].high < target) continue;
      if (const auto score = score_option(i, target); score && *score > best) {
        best = *score;
        doc.group.best_option_path = index.entries[i].option_path;
      }
    }
    if (best >= need) {
      doc.group.score = best + doc.doc_score;
      doc.scored = true;
    } else {
      doc.below = floor;
    }
  };

  // The floor: a doc scoring less than the limit-th best lower bound cannot
  // be listed.
  std::int64_t floor = kMinDocScore;
  if (docs.size() >= limit) {
    std::vector<std::int64_t> lows;
    lows.reserve(docs.size());
    for (const Doc& doc : docs) lows.push_back(doc.low + doc.doc_score);
    std::nth_element(lows.begin(), lows.begin() + (limit - 1), lows.end(), std::greater<>());
    floor = std::max(floor, lows[limit - 1]);
  }

  // Docs by bound (or score, once scored), best first; ties by doc key.
  struct Place {
    std::int64_t value;
    std::size_t doc;
  };
  const auto later = [&](const Place& a, const Place& b) {
    if (a.value != b.value) return a.value < b.value;
    return docs[a.doc].key_rank > docs[b.doc].key_rank;
  };
  std::vector<Place> queue;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const std::int64_t high = docs[d].high + docs[d].doc_score;
    if (high >= floor) queue.push_back(Place{high, d});
  }
  std::make_heap(queue.begin(), queue.end(), later);
  Ranking ranking;
  while (!queue.empty() && ranking.shown.size() < limit) {
    std::pop_heap(queue.begin(), queue.end(), later);
    const std::size_t d = queue.back().doc;
    queue.pop_back();
    Doc& doc = docs[d];
    if (!doc.scored && doc.below == 0) {
      score_doc(doc, floor);
      queue.push_back(Place{doc.scored ? doc.group.score : floor - 1, d});
      std::push_heap(queue.begin(), queue.end(), later);
      continue;
    }
    // Every doc left scores at most this one: below the floor none is listed.
    if (!doc.scored || doc.group.score < kMinDocScore) break;
    ranking.shown.push_back(doc.group);
  }
  ranking.matched = ranking.shown.size();
  if (count_matched && ranking.shown.size() == limit) {
    ranking.matched = 0;
    for (Doc& doc : docs) {
      if (doc.low + doc.doc_score >= kMinDocScore) {
        ++ranking.matched;
        continue;
      }
      if (doc.high + doc.doc_score < kMinDocScore) continue;
      if (!doc.scored && (doc.below == 0 || doc.below > kMinDocScore)) {
        doc.below = 0;
        score_doc(doc, kMinDocScore);
      }
      if (doc.scored && doc.group.score >= kMinDocScore) ++ranking.matched;
    }
  }
  return ranking;
}

std::string discover(const DocsIndex& index, std::string_view query_text, std::uint32_t limit,
                     std::optional<DocsSource> source) {
  const Query query(query_text);
  limit = clamp_limit(limit);
  const bool count_matched = logging::enabled(logging::Level::Debug, kLogTarget);
  const bool by_bounds = index.corpus.covers(index.entries.size()) && query.term_needles.size() <= kMarkedTerms &&
                         query.q.find('\0') == std::string::npos;
  const Ranking ranking = by_bounds ? rank_by_bounds(index, query, limit, source, count_matched)
                                    : rank_every_doc(index, query, limit, source);
  if (count_matched) {
    logging::debug(kLogTarget, "[search_docs] key-search query='{}' source={} matched {} docs before truncation",
                   query_text, docs::docs_system::debug_text(source), ranking.matched);
  }

  if (ranking.shown.empty()) {
    const std::string sets = source ? fmt::format("{} ", docs::docs_system::display_text(*source))
                                    : "nix-darwin or home-manager ";
    return fmt::format(
        "{}: query='{}'. No {}docs matched this query. Treat this as definitive and do not retry with similar "
        "wording or different limits.",
        kNoResults, query_text, sets);
  }
  const std::size_t shown = ranking.shown.size();
  const std::string set = source ? fmt::format("{} ", docs::docs_system::display_text(*source)) : std::string();
  std::string out = fmt::format("Top {} {}doc(s) matching '{}'. Read one with search_docs(path=\"<key>\"):\n", shown,
                                set, query_text);
  for (std::size_t i = 0; i < shown; ++i) {
    const DocGroup& group = ranking.shown[i];
    const std::string tag = !source && group.source
                                ? fmt::format(" [{}]", docs::docs_system::display_text(*group.source))
                                : std::string();
    const std::string example = group.best_option_path.empty() ? std::string()
                                                               : fmt::format(" — e.g. {}", group.best_option_path);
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
  // Names are short: lowered on the stack, since a query scores every doc.
  std::array<char, 96> buffer{};
  std::string long_name;
  std::string_view name;
  if (name_view.size() <= buffer.size()) {
    std::transform(name_view.begin(), name_view.end(), buffer.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    name = std::string_view(buffer.data(), name_view.size());
  } else {
    long_name = utils::ascii_lowercase(name_view);
    name = long_name;
  }
  std::uint32_t score = 0;
  if (name == q) score += 400;
  if (contains(name, q)) score += 120;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("/.", start);
    const std::string_view piece = name.substr(start,
                                               end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      if (piece == q) {
        score += 250;
      } else if (contains(piece, q)) {
        score += 90;
      }
    }
    if (end == std::string_view::npos) break;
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
