#pragma once
// The line-oriented searcher: reads a byte stream in buffered chunks (never
// memory-mapped), splits it into lines, detects binary data, finds matching
// lines with a Matcher and reports matches, context lines, context breaks and
// the end of the input to a Sink.
//
// A Searcher holds only its configuration; every search keeps its own state,
// so one searcher may serve many files and threads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tovik/ctx/streams.hpp"
#include "tovik/grep/encoding.hpp"
#include "tovik/grep/matcher.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::grep {

enum class BinaryDetection {
  None,     // no detection
  Quit,     // stop at the first NUL byte; what came before it is still searched
  Convert,  // replace every NUL byte by the line terminator and search on
};

struct SearcherConfig {
  char line_terminator = '\n';  // "\n" or NUL
  bool crlf = false;            // "\r\n" ends a line ("\r" is not part of the line's text)
  BinaryDetection binary = BinaryDetection::None;
  bool invert_match = false;
  bool passthru = false;
  bool multiline = false;
  std::uint64_t before_context = 0;
  std::uint64_t after_context = 0;
  bool line_numbers = false;
  std::optional<std::uint64_t> max_count{};
  EncodingSetting encoding{};
};

// One reported line (or, in multi-line mode, one block of lines), its
// terminator included.
struct SinkLine {
  std::string_view bytes;
  std::optional<std::uint64_t> line_number;
  std::uint64_t absolute_offset = 0;
};

enum class ContextKind { Before, After, Other };

struct SinkFinish {
  std::uint64_t bytes_searched = 0;
  std::optional<std::uint64_t> binary_offset;  // offset of the first NUL byte seen
};

class Sink {
 public:
  virtual ~Sink() = default;
  // A matching line; returns false to stop searching this input.
  virtual Result<bool> matched(const SinkLine& line) = 0;
  // A context line (every non-matching line in passthrough mode).
  virtual Result<bool> context(const SinkLine& line, ContextKind kind) = 0;
  // Between two groups of lines that are not adjacent (context only).
  virtual Result<bool> context_break() = 0;
  // After the input, also when the search stopped early.
  virtual Result<void> finish(const SinkFinish& finish) = 0;
};

class Searcher {
 public:
  explicit Searcher(SearcherConfig config) : config_(std::move(config)) {}

  const SearcherConfig& config() const { return config_; }

  // Searches the whole source. Read errors and the sink's errors end the
  // search and are returned.
  Result<void> search(const Matcher& matcher, ctx::InputStream& source, Sink& sink) const;

  // The text of a reported line in which its matches are found again: the
  // line without its terminator; in multi-line mode the whole block, whose
  // matches may end with the terminator they span.
  std::string_view line_content(std::string_view line) const;

 private:
  SearcherConfig config_;
};

}  // namespace ravlin::tovik::grep
