/*
 * Cuts a body that arrives in arbitrary pieces into lines, and lines into server-sent events. The
 * read_* functions pass chunks through pull to LineSplitter or SseParser, which keep unfinished
 * text between calls; SseParser runs a LineSplitter of its own and builds events from its lines. A
 * handler's false travels back up through feed and ends the reading as a success.
 */
#include "http_client/stream.hpp"

#include <algorithm>
#include <cctype>

#include "utils/text.hpp"

namespace ravlin::http_client {

bool LineSplitter::feed(std::string_view piece, const LineHandler& on_line) {
  for (char c : piece) {
    if (c == '\n') {
      if (after_cr_) {
        // The '\r' has already ended this line, perhaps in an earlier piece: "a\r" then "\nb\n"
        // gives "a" and "b", with no empty line between.
        after_cr_ = false;
        continue;
      }
      if (!on_line(partial_)) {
        // Stopping drops the rest of the piece too, so a splitter cannot resume where the handler
        // stopped.
        partial_.clear();
        return false;
      }
      partial_.clear();
    } else if (c == '\r') {
      after_cr_ = true;
      if (!on_line(partial_)) {
        partial_.clear();
        return false;
      }
      partial_.clear();
    } else {
      after_cr_ = false;
      partial_.push_back(c);
    }
  }
  return true;
}

bool LineSplitter::finish(const LineHandler& on_line) {
  after_cr_ = false;
  if (partial_.empty()) return true;
  const std::string last = std::move(partial_);
  partial_.clear();
  return on_line(last);
}

// Data of exactly the limit passes. An unfinished line counts with its field name, so a limit
// needs room for it: with 8, a pending "data: abc" (9 bytes) already overflows.
bool SseParser::within_limit(std::size_t pending) {
  if (max_event_bytes_ == kUnlimited || data_.size() + pending <= max_event_bytes_) return true;
  overflowed_ = true;
  return false;
}

bool SseParser::feed(std::string_view piece, const SseHandler& on_event) {
  if (overflowed_) return false;
  // A whole line counts once it is part of the event's data; the line not
  // yet ended counts whole.
  auto on_line = [&](std::string_view l) { return line(l, on_event) && within_limit(0); };
  if (!started_) {
    // Skip a UTF-8 byte order mark at the very start, even when it arrives in pieces.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    pending_bom_.append(piece);
    // Waits only while the bytes so far could still become the mark; other text goes on at once,
    // held bytes included.
    if (pending_bom_.size() < kBom.size() && kBom.starts_with(pending_bom_)) return true;
    started_ = true;
    std::string all = std::move(pending_bom_);
    pending_bom_.clear();
    std::string_view rest(all);
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    return lines_.feed(rest, on_line) && within_limit(lines_.pending_size());
  }
  return lines_.feed(piece, on_line) && within_limit(lines_.pending_size());
}

bool SseParser::line(std::string_view l, const SseHandler& on_event) {
  if (l.empty()) {
    // Tests the flag and not data_.empty(), because a lone "data:" line makes an event with empty
    // data. The event name is cleared even when nothing is sent, or it would carry over to the
    // next event.
    if (!has_data_) {
      event_.clear();
      return true;
    }
    SseEvent ev;
    ev.event = event_.empty() ? "message" : event_;
    ev.data = std::move(data_);
    // The id and the retry time are not reset after an event; later events repeat them until the
    // stream sends new ones.
    ev.id = last_id_;
    ev.retry_ms = retry_;
    event_.clear();
    data_.clear();
    has_data_ = false;
    return on_event(ev);
  }
  if (l.front() == ':') return true;
  std::string_view field = l;
  std::string_view value;
  if (const std::size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    // Only one blank is removed: "data:  x" keeps " x". A line without a colon is a field name
    // with an empty value.
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    event_ = value;
  } else if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    // At most 17 digits pass, which fit in 64 bits, so stoll cannot throw; other values leave the
    // earlier retry time in place.
    if (!value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }) &&
        value.size() < 18) {
      retry_ = std::stoll(std::string(value));
    }
  }
  return true;
}

namespace {

template <typename Feed, typename Finish>
Result<void> pull(ResponseStream& stream, Feed feed, Finish finish) {
  for (;;) {
    auto chunk = TRY(stream.next_chunk());
    if (!chunk) {
      // Runs only at the regular end of the body, not after a handler's stop.
      finish();
      return {};
    }
    if (!feed(*chunk)) return {};
  }
}

}  // namespace

Result<void> read_lines(ResponseStream& stream, const LineHandler& on_line) {
  LineSplitter splitter;
  return pull(
      stream, [&](std::string_view piece) { return splitter.feed(piece, on_line); }, [&] { splitter.finish(on_line); });
}

Result<void> read_ndjson(ResponseStream& stream, const LineHandler& on_line) {
  auto non_blank = [&](std::string_view line) {
    if (utils::trim_unicode(line).empty()) return true;
    return on_line(line);
  };
  return read_lines(stream, non_blank);
}

Result<void> read_sse(ResponseStream& stream, const SseHandler& on_event, std::size_t max_event_bytes) {
  SseParser parser(max_event_bytes);
  TRY_VOID(pull(
      stream, [&](std::string_view piece) { return parser.feed(piece, on_event); }, [&] { parser.finish(); }));
  // pull also returns success when feed stops for the limit, so only this flag tells an overflow
  // from a handler's stop.
  if (parser.overflowed()) {
    return fail(Error(fmt::format("server-sent event larger than {} bytes", max_event_bytes))
                    .with_payload(TooLarge{max_event_bytes}));
  }
  return {};
}

}  // namespace ravlin::http_client
