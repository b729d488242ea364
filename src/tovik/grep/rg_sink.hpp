#pragma once
// RgSink: the plain-text printer of `rg`, one per searched file. It answers
// the line searcher's events (matching line, context line, context break,
// end of file), counts matches, and writes the grep-style output of the run's
// mode: prefix fields, replaced or trimmed lines, only-matching and vimgrep
// lines, the per-file lines of the count and file-list modes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovik/grep/matcher.hpp"
#include "tovik/grep/replacement.hpp"
#include "tovik/grep/rg_cli.hpp"
#include "tovik/grep/rg_output.hpp"
#include "tovik/grep/searcher.hpp"

namespace ravlin::tovik::grep::rg {

class RgSink final : public Sink {
 public:
  // `path` is the shown path, printed exactly as held; none prints no path.
  RgSink(RgOutput& out, const Matcher& matcher, const RgRunOptions& options, const Searcher& searcher,
         std::optional<std::string> path);

  bool has_match() const { return matched_; }
  std::uint64_t matched_lines() const { return line_count_; }
  std::uint64_t match_count() const { return match_count_; }

  Result<bool> matched(const SinkLine& line) override;
  Result<bool> context(const SinkLine& line, ContextKind kind) override;
  Result<bool> context_break() override;
  Result<void> finish(const SinkFinish& finish) override;

  // The prefix fields of one output line, each followed by `separator`.
  Result<void> write_prefix(std::optional<std::uint64_t> line_number, std::optional<std::uint64_t> column,
                            std::uint64_t byte_offset, char separator);
  // One line's text: trimmed, limited in length, ended with "\n".
  Result<void> write_line(std::string_view line);
  // The line with every match replaced (when a replacement is set).
  Result<void> write_replaced_line(std::string_view line);
  Result<void> print_only_matching(const SinkLine& line);
  Result<void> print_vimgrep(const SinkLine& line);

 private:
  Result<std::uint64_t> count_matches_in(std::string_view content);
  Result<void> write_path_line();

  RgOutput& out_;
  const Matcher& matcher_;
  const RgRunOptions& options_;
  const Searcher& searcher_;
  std::optional<std::string> path_;
  std::optional<Replacement> replacement_;
  Captures captures_;
  std::string scratch_;
  std::uint64_t line_count_ = 0;
  std::uint64_t match_count_ = 0;
  bool matched_ = false;
};

// 1-based byte column of the first match in the line's text; none when the
// first match is empty or there is none.
Result<std::optional<std::uint64_t>> first_column(const Matcher& matcher, std::string_view content);

}  // namespace ravlin::tovik::grep::rg
