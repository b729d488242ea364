#pragma once
// The option-documentation index the agent searches: every nix-darwin and
// home-manager option with its type and description, grouped into "doc
// keys" (one virtual markdown document per group of options, such as
// "home-manager/programs/git.md").
//
// An index is built from two option files: JSON arrays of objects with
// "option_path" (required, non-empty), "option_type" (string or null) and
// "summary" (string); readers accept any order, spacing and extra keys.
// The program ships a snapshot of both sets (embedded_snapshot) and may
// generate fresher ones (generated_docs.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::docs::docs_system {

inline constexpr std::string_view kLogTarget = "ravlin::docs";

// Which option set an entry belongs to.
enum class DocsSource { NixDarwin, HomeManager };

// "nix-darwin" or "home-manager": the text used in doc keys, labels, tags
// and messages.
std::string_view display_text(DocsSource source);
// "NixDarwin" or "HomeManager".
std::string_view debug_name(DocsSource source);
// The debug form of a source filter: "None", "Some(NixDarwin)", ...
std::string debug_text(std::optional<DocsSource> filter);

// A source filter from a word, in any ASCII letter case (no trimming):
// "nix-darwin", "nixdarwin" and "darwin" name nix-darwin; "home-manager",
// "homemanager", "home" and "hm" name home-manager; anything else (also
// "all" and the empty text) gives nothing: both sets.
std::optional<DocsSource> source_from_filter(std::string_view text);

// One option of the index. The lowered copies (ASCII letters only) are made
// once when the index is built, so that a search never lowers text.
struct DocsOptionEntry {
  std::string option_path;
  std::string summary;  // empty when the file has none
  std::string option_path_lower;
  std::string summary_lower;
  std::string doc_key;
  std::optional<std::string> option_type;
  DocsSource source = DocsSource::NixDarwin;
  bool operator==(const DocsOptionEntry&) const = default;
};

// A set of the adjacent byte pairs of a text, hashed into 256 bits: a text
// holds another only when its set holds the other's.
using BytePairs = std::array<std::uint64_t, 4>;

// The texts of the entries laid out for a search that scans all of them once
// per needle: every lowered option path (and every lowered summary) end to
// end, each followed by a NUL byte, where each begins (one offset per entry,
// then the end), and per entry the mask of the bytes each holds. The texts
// as written are laid out the same way (lowering keeps lengths), so that a
// search reading many entries reads memory in order. Also per
// entry the pieces of its option path (dots plus one), and the entries
// grouped by doc key: the groups in the order their first entry comes, the
// entries of each group in index order, where each group begins in
// `group_members` (one offset per group, then the end), and each group's
// place among the doc keys in byte order; per summary the set of its byte
// pairs.
struct DocsCorpus {
  std::string paths;
  std::string summaries;
  std::string written_paths;
  std::string written_summaries;
  std::vector<std::size_t> path_starts;
  std::vector<std::size_t> summary_starts;
  std::vector<std::uint64_t> path_bytes;
  std::vector<std::uint64_t> summary_bytes;
  std::vector<std::uint32_t> path_pieces;
  std::vector<std::uint32_t> group_members;
  std::vector<std::size_t> group_starts;
  std::vector<std::uint32_t> group_key_ranks;
  std::vector<BytePairs> summary_pairs;

  std::string_view path_lower(std::size_t i) const { return text(paths, path_starts, i); }
  std::string_view summary_lower(std::size_t i) const { return text(summaries, summary_starts, i); }
  std::string_view path(std::size_t i) const { return text(written_paths, path_starts, i); }
  std::string_view summary(std::size_t i) const { return text(written_summaries, summary_starts, i); }

  // Whether the corpus was built from `count` entries.
  bool covers(std::size_t count) const {
    return path_starts.size() == count + 1 && path_pieces.size() == count && group_members.size() == count &&
           !group_starts.empty() && group_key_ranks.size() + 1 == group_starts.size() && summary_pairs.size() == count;
  }

 private:
  static std::string_view text(const std::string& all, const std::vector<std::size_t>& starts, std::size_t i) {
    return std::string_view(all).substr(starts[i], starts[i + 1] - 1 - starts[i]);
  }
};

// The mask of the bytes a text holds: a text holds every byte of another only
// when its mask holds the other's mask (bytes share bits, so the converse does
// not follow).
std::uint64_t byte_mask(std::string_view text);

BytePairs byte_pairs(std::string_view text);

// Whether every pair of `part` is in `whole`.
inline bool holds_pairs(const BytePairs& whole, const BytePairs& part) {
  return ((part[0] & ~whole[0]) | (part[1] & ~whole[1]) | (part[2] & ~whole[2]) | (part[3] & ~whole[3])) == 0;
}

DocsCorpus build_corpus(const std::vector<DocsOptionEntry>& entries);

// Every option: the nix-darwin entries first, then the home-manager ones,
// each in file order.
struct DocsIndex {
  std::vector<DocsOptionEntry> entries;
  DocsCorpus corpus;  // of `entries`, built with them

  std::size_t count(DocsSource source) const;
};

// The doc key of an option: "<set>/<first segment>.md", or
// "<set>/<programs|services>/<second segment>.md" for the two big groups,
// or "<set>/index.md" for a path that begins with a dot. Segments are split
// at every "." (empty ones kept) and keep their letter case.
std::string doc_key(std::string_view option_path, DocsSource source);

// Checks that the text is a usable option file; `label` names it in the
// messages: "<label> is not valid JSON" (the parser's error as cause; also
// for a root that is not an array), "<label> contains no docs entries",
// "<label>[i] is not an object", "<label>[i] has an empty option_path"
// (missing, not a string or empty), "<label>[i].summary is not a string"
// (null included), "<label>[i].option_type is not a string or null".
Result<void> validate_docs_json(std::string_view json, std::string_view label);

// The entries of an option file, in file order. Never fails: a text that
// does not parse gives no entries (and an error log line); elements that are
// not objects with a non-empty "option_path" are skipped.
std::vector<DocsOptionEntry> parse_entries(std::string_view json, DocsSource source);

// Validates both texts ("nix-darwin docs JSON" first, then "home-manager docs
// JSON"; the first failure is returned) and builds the index from them.
Result<DocsIndex> initialize_docs_index_from_strs(std::string_view nix_darwin_json, std::string_view home_manager_json);

// The option file of a set as shipped with the program, byte for byte.
std::string_view embedded_snapshot(DocsSource source);

// A source of a complete index.
class DocsIndexLoader {
 public:
  virtual ~DocsIndexLoader() = default;
  virtual Result<DocsIndex> load() = 0;
};

}  // namespace ravlin::docs::docs_system
