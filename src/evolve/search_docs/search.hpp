#pragma once
// The search behind the agent's search_docs tool, in two cheap steps: a
// discovery query ranks doc keys (one line per doc, no per-option text), and
// a read gives the flat table of every option of one doc key. Every outcome
// is a text for the model, with trailing white space removed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "docs/docs_system.hpp"
#include "platform/app.hpp"

namespace ravlin::evolve::search_docs {

inline constexpr std::uint32_t kDefaultLimit = 10;
inline constexpr std::uint32_t kMaxLimit = 20;
// Rows of a read before the rest is only counted.
inline constexpr std::size_t kMaxReadRows = 400;
// Total a doc needs to be listed by a discovery query.
inline constexpr std::int64_t kMinDocScore = 30;
// Option scores above this earn no fuzzy bonus.
inline constexpr std::int32_t kFuzzyScoreCeiling = 259;

// Installs the shipped index when none is installed yet, then searches the
// installed one under its read lock: reads the doc at `path` when it is
// given and not blank, otherwise runs a discovery query for `query`.
std::string execute_search_docs(const platform::AppHandle& app, std::string_view query,
                                std::optional<std::string_view> path, std::uint32_t limit,
                                std::optional<docs::docs_system::DocsSource> source);

// The same search over an index the caller holds.
std::string search_docs_index(const docs::docs_system::DocsIndex& index, std::string_view query,
                              std::optional<std::string_view> path, std::uint32_t limit,
                              std::optional<docs::docs_system::DocsSource> source);

// A doc path as the model may write it, made comparable: trimmed, ASCII
// letters lowered, one leading "./" removed, leading and trailing "/"
// removed, one trailing ".md" removed.
std::string normalize_doc_path(std::string_view path);

// How well a doc key's name (the key after its set, without ".md") fits the
// lowered query `q` and its terms (terms shorter than two bytes count for
// nothing).
std::uint32_t score_doc_key(std::string_view doc_key, std::string_view q, std::span<const std::string_view> terms);

}  // namespace ravlin::evolve::search_docs
