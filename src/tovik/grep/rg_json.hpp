#pragma once
// JSON Lines output of `rg`: the per-file printer (messages "begin", "match",
// "context" and "end" with the file's statistics) and the closing summary
// record. One compact JSON object per line. Text is written as
// {"text": ...} when it is valid UTF-8, otherwise as {"bytes": base64}.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovik/grep/matcher.hpp"
#include "tovik/grep/replacement.hpp"
#include "tovik/grep/rg_output.hpp"
#include "tovik/grep/searcher.hpp"
#include "utils/clock.hpp"

namespace ravlin::tovik::grep::rg {

struct SearchStats {
  std::uint64_t searches = 0;
  std::uint64_t searches_with_match = 0;
  std::uint64_t bytes_searched = 0;
  std::uint64_t bytes_printed = 0;
  std::uint64_t matched_lines = 0;
  std::uint64_t matches = 0;
  std::chrono::nanoseconds elapsed{0};

  void add(const SearchStats& other);
};

class JsonSink final : public Sink {
 public:
  // `path` names the file in every message; none writes null.
  JsonSink(RgOutput& out, const Matcher& matcher, const Searcher& searcher,
           const std::optional<std::string>& replacement, std::optional<std::string> path, const utils::Clock& clock);

  bool has_match() const { return stats_.searches_with_match > 0; }
  const SearchStats& stats() const { return stats_; }

  Result<bool> matched(const SinkLine& line) override;
  Result<bool> context(const SinkLine& line, ContextKind kind) override;
  Result<bool> context_break() override { return true; }
  Result<void> finish(const SinkFinish& finish) override;

 private:
  Result<void> begin_if_needed();
  // Writes a "match" or "context" message; returns the number of submatches.
  Result<std::uint64_t> write_line_message(const char* type, const SinkLine& line, bool with_submatches);
  Result<void> emit(const std::string& message);

  RgOutput& out_;
  const Matcher& matcher_;
  const Searcher& searcher_;
  std::optional<Replacement> replacement_;
  std::optional<std::string> path_;
  const utils::Clock& clock_;
  std::chrono::steady_clock::time_point started_;
  Captures captures_;
  std::string message_;
  std::string scratch_;
  bool begun_ = false;
  SearchStats stats_;
};

// Writes the closing summary record: keys sorted at every level.
Result<void> write_json_summary(RgOutput& out, const SearchStats& stats);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Appends {"text": ...} or {"bytes": ...}.
void append_json_data(std::string& out, std::string_view bytes);
// A duration in its largest whole unit with only the decimals it needs
// ("1.5s", "12.3456ms", "36µs", "0ns").
std::string human_duration(std::chrono::nanoseconds d);

}  // namespace ravlin::tovik::grep::rg
