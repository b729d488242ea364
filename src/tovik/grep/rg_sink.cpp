/*
 * Turns the searcher's events into output text and keeps the counts that the count modes report at
 * the end. Ordinary lines are printed from matched and context, prefix first and text second,
 * while the count and file-list modes stay silent until finish writes their one line. captures_
 * and scratch_ are working buffers shared by the printing methods, so their content does not
 * outlast a call to another of these methods.
 */
#include "tovik/grep/rg_sink.hpp"

#include <algorithm>
#include <limits>

namespace ravlin::tovik::grep::rg {
namespace {

// The test subtracts from the maximum because a + b itself could wrap: with b = 10, an a above max
// - 10 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// The writer, matcher, options and searcher are held by reference and must outlive the sink.
RgSink::RgSink(RgOutput& out, const Matcher& matcher, const RgRunOptions& options, const Searcher& searcher,
               std::optional<std::string> path)
    : out_(out),
      matcher_(matcher),
      options_(options),
      searcher_(searcher),
      path_(std::move(path)),
      captures_(matcher.new_captures()) {
  if (options_.replacement) replacement_.emplace(*options_.replacement, matcher_);
}

Result<std::optional<std::uint64_t>> first_column(const Matcher& matcher, std::string_view content) {
  auto m = TRY(matcher.find_at(content, 0));
  // An empty first match gives none even when a longer one follows, and write_prefix then prints
  // column 1.
  if (!m || m->empty()) return std::nullopt;
  return static_cast<std::uint64_t>(m->start) + 1;
}

Result<std::uint64_t> RgSink::count_matches_in(std::string_view content) {
  std::uint64_t n = 0;
  TRY_VOID(for_each_nonempty_match(matcher_, content, [&](const Match&) -> Result<void> {
    ++n;
    return {};
  }));
  return n;
}

Result<void> RgSink::write_prefix(std::optional<std::uint64_t> line_number, std::optional<std::uint64_t> column,
                                  std::uint64_t byte_offset, char separator) {
  if (path_) {
    TRY_VOID(out_.write(*path_));
    if (options_.null) TRY_VOID(out_.write_byte('\0'));
    TRY_VOID(out_.write_byte(separator));
  }
  if (options_.line_number && line_number) {
    TRY_VOID(out_.write_u64(*line_number));
    TRY_VOID(out_.write_byte(separator));
  }
  if (options_.column) {
    TRY_VOID(out_.write_u64(column.value_or(1)));
    TRY_VOID(out_.write_byte(separator));
  }
  if (options_.byte_offset) {
    TRY_VOID(out_.write_u64(byte_offset));
    TRY_VOID(out_.write_byte(separator));
  }
  return {};
}

Result<void> RgSink::write_line(std::string_view line) {
  if (options_.trim) {
    // Trimming comes before the length check, so leading blanks do not count towards the limit.
    const std::size_t keep = line.find_first_not_of(" \t\f");
    line.remove_prefix(keep == std::string_view::npos ? line.size() : keep);
  }
  if (options_.max_columns && *options_.max_columns != 0 && line.size() > *options_.max_columns) {
    if (options_.max_columns_preview) {
      TRY_VOID(out_.write(line.substr(0, static_cast<std::size_t>(*options_.max_columns))));
      return out_.write_byte('\n');
    }
    return out_.write("[Omitted long matching line]\n");
  }
  TRY_VOID(out_.write(line));
  if (line.empty() || line.back() != '\n') TRY_VOID(out_.write_byte('\n'));
  return {};
}

Result<void> RgSink::write_replaced_line(std::string_view line) {
  if (!replacement_) return write_line(line);
  const std::string_view content = searcher_.line_content(line);
  scratch_.clear();
  std::size_t copied = 0;
  TRY_VOID(for_each_match(matcher_, content, captures_, [&](const Captures& caps) -> Result<void> {
    const Match m = *caps.get(0);
    scratch_.append(content.substr(copied, m.start - copied));
    replacement_->append_to(scratch_, content, caps);
    copied = m.end;
    return {};
  }));
  // The tail is taken from line, not content, to keep the line terminator. Replacing foo by x in
  // "a foo b\n" appends "a ", then "x", then " b\n" from offset 5.
  scratch_.append(line.substr(copied));
  return write_line(scratch_);
}

Result<void> RgSink::print_only_matching(const SinkLine& line) {
  const std::string_view content = searcher_.line_content(line.bytes);
  std::size_t at = 0;
  while (at <= content.size()) {
    if (!TRY(matcher_.captures_at(content, at, captures_))) break;
    const Match m = *captures_.get(0);
    // An empty match is not printed, and stepping one byte past it keeps the loop from finding it
    // again for ever.
    if (m.empty()) {
      at = m.start + 1;
      continue;
    }
    // For foo in "foo bar foo" on a line that starts at offset 100, this gives column 1 with
    // offset 100, then column 9 with offset 108.
    TRY_VOID(write_prefix(line.line_number, m.start + 1, saturating_add(line.absolute_offset, m.start), ':'));
    if (replacement_) {
      scratch_.clear();
      replacement_->append_to(scratch_, content, captures_);
      TRY_VOID(out_.write(scratch_));
    } else {
      TRY_VOID(out_.write(content.substr(m.start, m.end - m.start)));
    }
    TRY_VOID(out_.write_byte('\n'));
    at = m.end;
  }
  return {};
}

Result<void> RgSink::print_vimgrep(const SinkLine& line) {
  const std::string_view content = searcher_.line_content(line.bytes);
  std::size_t at = 0;
  bool found = false;
  std::optional<Match> last;
  while (at <= content.size()) {
    // The loop keeps its position in at and last, because write_replaced_line overwrites captures_
    // and scratch_ on each round.
    auto m = TRY(matcher_.find_at(content, at));
    if (!m) break;
    found = true;
    // An empty match lying beyond the search position is found again by the
    // next search, which starts at it; it is printed once.
    if (!(last && *last == *m)) {
      TRY_VOID(write_prefix(line.line_number, m->start + 1, saturating_add(line.absolute_offset, m->start), ':'));
      TRY_VOID(write_replaced_line(line.bytes));
      last = *m;
    }
    // Each round moves at least one byte. An empty match at 3 found from 0 sets at to 3, is found
    // again there and skipped, and then at becomes 4.
    at = std::max(at + 1, m->end);
  }
  // A selected line can hold no match, as in an inverted search, and still gets one output line at
  // column 1.
  if (!found) {
    TRY_VOID(write_prefix(line.line_number, 1, line.absolute_offset, ':'));
    TRY_VOID(write_replaced_line(line.bytes));
  }
  return {};
}

Result<bool> RgSink::matched(const SinkLine& line) {
  matched_ = true;
  ++line_count_;
  const std::string_view content = searcher_.line_content(line.bytes);
  if (options_.count_matches || options_.only_matching) {
    // Empty matches are not counted, but a selected line counts for at least one.
    match_count_ += std::max<std::uint64_t>(TRY(count_matches_in(content)), 1);
  } else {
    ++match_count_;
  }
  // One matching line settles these modes, so false ends the search of this file.
  if (options_.quiet || options_.files_with_matches) return false;
  if (options_.files_without_match || options_.count || options_.count_matches) return true;
  if (options_.vimgrep) {
    TRY_VOID(print_vimgrep(line));
  } else if (options_.only_matching) {
    TRY_VOID(print_only_matching(line));
  } else {
    std::optional<std::uint64_t> column;
    if (options_.column) column = TRY(first_column(matcher_, content));
    TRY_VOID(write_prefix(line.line_number, column, line.absolute_offset, ':'));
    TRY_VOID(write_replaced_line(line.bytes));
  }
  return true;
}

Result<bool> RgSink::context(const SinkLine& line, ContextKind) {
  if (options_.count || options_.count_matches || options_.files_with_matches || options_.files_without_match ||
      options_.only_matching || options_.vimgrep)
    return true;
  // Context lines are marked by '-' and a fixed column 1, and their text does not go through the
  // replacement.
  TRY_VOID(write_prefix(line.line_number, 1, line.absolute_offset, '-'));
  TRY_VOID(write_line(line.bytes));
  return true;
}

Result<bool> RgSink::context_break() {
  if (options_.count || options_.count_matches || options_.files_with_matches || options_.files_without_match ||
      options_.only_matching || options_.vimgrep || options_.passthru)
    return true;
  TRY_VOID(out_.write("--\n"));
  return true;
}

Result<void> RgSink::write_path_line() {
  if (path_) {
    TRY_VOID(out_.write(*path_));
    if (options_.null) TRY_VOID(out_.write_byte('\0'));
  }
  return out_.write_byte('\n');
}

Result<void> RgSink::finish(const SinkFinish&) {
  if (options_.quiet) return {};
  // The modes are tested in the same order as in matched. If files_with_matches and count are both
  // set, only the path may be written, since matched stopped at the first line and line_count_ is
  // no full count.
  if (options_.files_with_matches) return matched_ ? write_path_line() : Result<void>{};
  if (options_.files_without_match) return matched_ ? Result<void>{} : write_path_line();
  if (options_.count || options_.count_matches) {
    if (path_) {
      TRY_VOID(out_.write(*path_));
      if (options_.null) TRY_VOID(out_.write_byte('\0'));
      TRY_VOID(out_.write_byte(':'));
    }
    TRY_VOID(out_.write_u64(options_.count_matches ? match_count_ : line_count_));
    return out_.write_byte('\n');
  }
  return {};
}

}  // namespace ravlin::tovik::grep::rg
