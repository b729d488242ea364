/*
 * Turns search results into JSON Lines, one sink per searched file. A matched or context line
 * first triggers the "begin" message if none was written, then its own message is built in a
 * shared buffer and written whole; finish closes the file with "end" and its statistics. A file
 * that produced no line writes nothing, but its statistics are still filled in. Those can be
 * summed with SearchStats::add and passed to write_json_summary for the last record.
 */
#include "tovik/grep/rg_json.hpp"

#include <fmt/format.h>

#include "utils/json_string.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::grep::rg {
namespace {

void append_u64(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void append_optional(std::string& out, std::optional<std::uint64_t> v) {
  if (v) append_u64(out, *v);
  else out += "null";
}

void append_path(std::string& out, const std::optional<std::string>& path) {
  if (!path) {
    out += "null";
    return;
  }
  out += "{\"text\":";
  utils::append_json_string(out, *path);
  out += '}';
}

// Splits into whole seconds and remaining nanoseconds: 1,500,000,000 ns becomes 1 and 500,000,000.
// A negative duration counts as zero, which keeps the unsigned conversion from wrapping.
std::pair<std::uint64_t, std::uint32_t> split(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  return {ns / 1'000'000'000ULL, static_cast<std::uint32_t>(ns % 1'000'000'000ULL)};
}

}  // namespace

void SearchStats::add(const SearchStats& o) {
  searches += o.searches;
  searches_with_match += o.searches_with_match;
  bytes_searched += o.bytes_searched;
  bytes_printed += o.bytes_printed;
  matched_lines += o.matched_lines;
  matches += o.matches;
  elapsed += o.elapsed;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters, so 4 bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. The single byte "M" (77) gives the indexes 19 and 16, hence
  // "TQ=="; a second byte would fill the third character and leave one "=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void append_json_data(std::string& out, std::string_view bytes) {
  if (utils::is_valid_utf8(bytes)) {
    out += "{\"text\":";
    utils::append_json_string(out, bytes);
  } else {
    out += "{\"bytes\":\"";
    out += base64_encode(bytes);
    out += '"';
  }
  out += '}';
}

std::string human_duration(std::chrono::nanoseconds d) {
  const auto [secs, nanos] = split(d);
  std::uint64_t whole;
  std::uint64_t frac;
  int digits;
  const char* unit;
  if (secs > 0) {
    whole = secs, frac = nanos, digits = 9, unit = "s";
  } else if (nanos >= 1'000'000) {
    whole = nanos / 1'000'000, frac = nanos % 1'000'000, digits = 6, unit = "ms";
  } else if (nanos >= 1'000) {
    whole = nanos / 1'000, frac = nanos % 1'000, digits = 3, unit = "\u00B5s";
  } else {
    whole = nanos, frac = 0, digits = 0, unit = "ns";
  }
  std::string out = fmt::format("{}", whole);
  if (frac > 0) {
    // Padding to the unit's full width keeps leading zeros: 1,050,000 ns has whole 1 and frac
    // 50000, which becomes "050000", then "05" after trimming, and so "1.05ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}

// The path is made valid UTF-8 once here because append_path writes it as text, with no bytes
// form. Timing starts at construction, so the sink should be created right before its search.
JsonSink::JsonSink(RgOutput& out, const Matcher& matcher, const Searcher& searcher,
                   const std::optional<std::string>& replacement, std::optional<std::string> path,
                   const utils::Clock& clock)
    : out_(out),
      matcher_(matcher),
      searcher_(searcher),
      path_(path ? std::optional<std::string>(utils::to_valid_utf8(*path)) : std::nullopt),
      clock_(clock),
      started_(clock.steady_now()),
      captures_(matcher.new_captures()) {
  if (replacement) replacement_.emplace(*replacement, matcher_);
  stats_.searches = 1;
}

// Counts the bytes before writing them, so a message whose write fails is included.
Result<void> JsonSink::emit(const std::string& message) {
  stats_.bytes_printed += message.size();
  return out_.write(message);
}

Result<void> JsonSink::begin_if_needed() {
  if (begun_) return {};
  begun_ = true;
  message_ = "{\"type\":\"begin\",\"data\":{\"path\":";
  append_path(message_, path_);
  message_ += "}}\n";
  return emit(message_);
}

Result<std::uint64_t> JsonSink::write_line_message(const char* type, const SinkLine& line, bool with_submatches) {
  // This must come before the message is built, since the "begin" record uses the same buffer.
  TRY_VOID(begin_if_needed());
  message_ = fmt::format("{{\"type\":\"{}\",\"data\":{{\"path\":", type);
  append_path(message_, path_);
  message_ += ",\"lines\":";
  append_json_data(message_, line.bytes);
  message_ += ",\"line_number\":";
  append_optional(message_, line.line_number);
  message_ += ",\"absolute_offset\":";
  append_u64(message_, line.absolute_offset);
  message_ += ",\"submatches\":[";
  std::uint64_t count = 0;
  if (with_submatches) {
    // Submatches are searched in the line's content, so start and end are offsets into that
    // content and not into the file; absolute_offset places the line itself.
    const std::string_view content = searcher_.line_content(line.bytes);
    TRY_VOID(for_each_match(matcher_, content, captures_, [&](const Captures& caps) -> Result<void> {
      const Match m = *caps.get(0);
      if (count++) message_ += ',';
      message_ += "{\"match\":";
      append_json_data(message_, content.substr(m.start, m.end - m.start));
      if (replacement_) {
        // append_to adds to the buffer, so the previous match's replacement has to be cleared.
        scratch_.clear();
        replacement_->append_to(scratch_, content, caps);
        message_ += ",\"replacement\":";
        append_json_data(message_, scratch_);
      }
      message_ += ",\"start\":";
      append_u64(message_, m.start);
      message_ += ",\"end\":";
      append_u64(message_, m.end);
      message_ += '}';
      return {};
    }));
  }
  message_ += "]}}\n";
  TRY_VOID(emit(message_));
  return count;
}

Result<bool> JsonSink::matched(const SinkLine& line) {
  const std::uint64_t n = TRY(write_line_message("match", line, true));
  // Set to 1 rather than incremented: a sink covers one search, and adding up the sinks then gives
  // the number of searches with a match. The line below counts one per call.
  stats_.searches_with_match = 1;
  stats_.matched_lines += 1;
  stats_.matches += n;
  return true;
}

Result<bool> JsonSink::context(const SinkLine& line, ContextKind) {
  // With inverted matching, the context lines are the ones that contain the pattern, so their
  // submatches are listed. They are not added to the match count.
  TRY(write_line_message("context", line, searcher_.config().invert_match));
  return true;
}

Result<void> JsonSink::finish(const SinkFinish& finish) {
  // Filled in before the early return, so that searches without output still contribute their
  // bytes and time to the totals.
  stats_.bytes_searched = finish.bytes_searched;
  stats_.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.steady_now() - started_);
  if (!begun_) return {};
  const auto [secs, nanos] = split(stats_.elapsed);
  message_ = "{\"type\":\"end\",\"data\":{\"path\":";
  append_path(message_, path_);
  message_ += ",\"binary_offset\":";
  append_optional(message_, finish.binary_offset);
  message_ += fmt::format(
      ",\"stats\":{{\"elapsed\":{{\"secs\":{},\"nanos\":{},\"human\":\"{:.6f}s\"}},\"searches\":{},"
      "\"searches_with_match\":{},\"bytes_searched\":{},\"bytes_printed\":{},\"matched_lines\":{},\"matches\":{}}}}}}}"
      "\n",
      secs, nanos, static_cast<double>(secs) + static_cast<double>(nanos) / 1e9, stats_.searches,
      stats_.searches_with_match, stats_.bytes_searched, stats_.bytes_printed, stats_.matched_lines, stats_.matches);
  // The end message reports the bytes printed before it.
  return out_.write(message_);
}

Result<void> write_json_summary(RgOutput& out, const SearchStats& stats) {
  const auto [secs, nanos] = split(stats.elapsed);
  std::string human;
  // Escaping adds the surrounding quotes, which is why the format below has none around this
  // value. The keys there are in alphabetical order and must stay so.
  utils::append_json_string(human, human_duration(stats.elapsed));
  return out.write(fmt::format(
      "{{\"data\":{{\"stats\":{{\"bytes_printed\":{},\"bytes_searched\":{},\"elapsed\":{{\"human\":{},\"nanos\":{},"
      "\"secs\":{}}},\"matched_lines\":{},\"matches\":{},\"searches\":{},\"searches_with_match\":{}}}}},"
      "\"type\":\"summary\"}}\n",
      stats.bytes_printed, stats.bytes_searched, human, nanos, secs, stats.matched_lines, stats.matches, stats.searches,
      stats.searches_with_match));
}

}  // namespace ravlin::tovik::grep::rg
