#include "tovik/grep/searcher.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "os/sys.hpp"
#include "tovik/grep/literal.hpp"

namespace ravlin::tovik::grep {
namespace {

constexpr std::size_t kInitialBuffer = 128 * 1024;
// A buffer that grew for long lines is kept for the next search up to this size.
constexpr std::size_t kKeptBuffer = 4 * 1024 * 1024;

// Each thread keeps its last search buffer: a directory search reads many
// small files, and allocating and clearing 128 KiB for each costs more than
// searching it.
std::vector<char>& spare_buffer() {
  thread_local std::vector<char> spare;
  return spare;
}

struct Region {
  std::size_t start;
  std::size_t end;
};

// The state of one search over one input.
class SearchRun {
 public:
  SearchRun(const Searcher& searcher, const Matcher& matcher, ctx::InputStream& source, Sink& sink)
      : cfg_(searcher.config()), matcher_(matcher), source_(source), sink_(sink) {
    buf_ = std::exchange(spare_buffer(), {});
    if (buf_.size() < kInitialBuffer) buf_.resize(kInitialBuffer);
  }

  ~SearchRun() {
    if (buf_.size() <= kKeptBuffer) spare_buffer() = std::move(buf_);
  }
  SearchRun(const SearchRun&) = delete;
  SearchRun& operator=(const SearchRun&) = delete;

  Result<void> run() {
    if (cfg_.max_count && *cfg_.max_count == 0) return finish();
    if (cfg_.multiline) {
      while (!eof_) TRY(fill());
      TRY_VOID(process(end_));
      return finish();
    }
    while (!stop_) {
      TRY(fill());
      std::size_t lim = end_;
      if (!eof_) {
        const void* last = os::find_last_byte(buf_.data() + pos_, term(), end_ - pos_);
        lim = last ? static_cast<std::size_t>(static_cast<const char*>(last) - buf_.data()) + 1 : pos_;
      }
      if (lim > pos_) TRY_VOID(process(lim));
      if (eof_) break;
    }
    return finish();
  }

 private:
  char term() const { return cfg_.line_terminator; }
  bool has_context() const { return cfg_.before_context > 0 || cfg_.after_context > 0; }

  Result<void> finish() { return sink_.finish(SinkFinish{buf_abs_ + end_, binary_offset_}); }

  // Where the kept part of the buffer begins when it is refilled: the next
  // unsearched line, or earlier lines still needed as before-context.
  std::size_t keep_from() const {
    if (cfg_.multiline) return 0;
    std::size_t p = pos_;
    for (std::uint64_t k = 0; k < cfg_.before_context && p > 0; ++k) {
      const void* q = p >= 2 ? os::find_last_byte(buf_.data(), term(), p - 1) : nullptr;
      p = q ? static_cast<std::size_t>(static_cast<const char*>(q) - buf_.data()) + 1 : 0;
    }
    return std::max(p, printed_pos());
  }

  std::size_t printed_pos() const {
    return printed_upto_ > buf_abs_ ? static_cast<std::size_t>(printed_upto_ - buf_abs_) : 0;
  }

  Result<std::size_t> fill() {
    const std::size_t keep = std::min(keep_from(), pos_);
    if (keep > 0) {
      if (cfg_.line_numbers) count_lines_to(keep);
      std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
      end_ -= keep;
      pos_ -= keep;
      ln_pos_ = ln_pos_ >= keep ? ln_pos_ - keep : 0;
      buf_abs_ += keep;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    std::size_t n = TRY(source_.read(std::span<char>(buf_.data() + end_, buf_.size() - end_)));
    if (n == 0) {
      eof_ = true;
      return 0;
    }
    char* fresh = buf_.data() + end_;
    switch (cfg_.binary) {
      case BinaryDetection::None:
        break;
      case BinaryDetection::Quit:
        if (const void* nul = std::memchr(fresh, 0, n)) {
          const auto i = static_cast<std::size_t>(static_cast<const char*>(nul) - fresh);
          binary_offset_ = buf_abs_ + end_ + i;
          n = i;
          eof_ = true;
        }
        break;
      case BinaryDetection::Convert: {
        char* p = fresh;
        char* const stop = fresh + n;
        while (void* nul = std::memchr(p, 0, static_cast<std::size_t>(stop - p))) {
          char* at = static_cast<char*>(nul);
          if (!binary_offset_) binary_offset_ = buf_abs_ + end_ + static_cast<std::size_t>(at - fresh);
          *at = term();
          p = at + 1;
        }
        break;
      }
    }
    end_ += n;
    return n;
  }

  void count_lines_to(std::size_t p) {
    if (p > ln_pos_) {
      ln_val_ += count_byte(buf_.data() + ln_pos_, p - ln_pos_, term());
      ln_pos_ = p;
    }
  }

  std::optional<std::uint64_t> line_number_at(std::size_t p) {
    if (!cfg_.line_numbers) return std::nullopt;
    count_lines_to(p);
    return ln_val_;
  }

  std::string_view view(std::size_t a, std::size_t b) const { return std::string_view(buf_.data() + a, b - a); }

  // End of the line starting at `p` (after its terminator), at most `lim`.
  std::size_t line_end(std::size_t p, std::size_t lim) const {
    const void* t = std::memchr(buf_.data() + p, term(), lim - p);
    return t ? static_cast<std::size_t>(static_cast<const char*>(t) - buf_.data()) + 1 : lim;
  }

  // Start of the line holding `p`, not before `floor`.
  std::size_t line_start(std::size_t p, std::size_t floor) const {
    if (p <= floor) return floor;
    const void* t = os::find_last_byte(buf_.data() + floor, term(), p - floor);
    return t ? static_cast<std::size_t>(static_cast<const char*>(t) - buf_.data()) + 1 : floor;
  }

  std::size_t content_end(std::size_t ls, std::size_t le) const {
    std::size_t e = le;
    if (e > ls && buf_[e - 1] == term()) {
      --e;
      if (cfg_.crlf && e > ls && buf_[e - 1] == '\r') --e;
    }
    return e;
  }

  // Whether position `p` lies on a line of [.., lim): before `lim`, or at
  // `lim` when that is the end of a last line without a terminator.
  bool on_a_line(std::size_t p, std::size_t lim) const {
    if (p < lim) return true;
    return p == lim && eof_ && lim == end_ && lim > 0 && buf_[lim - 1] != term();
  }

  Result<bool> line_matches(std::size_t ls, std::size_t le) const {
    return matcher_.is_match(view(ls, content_end(ls, le)));
  }

  // The next run of lines in [from, lim) that the pattern matches.
  Result<std::optional<Region>> next_region(std::size_t from, std::size_t lim) {
    if (cfg_.multiline) return next_block(from, lim);
    std::size_t at = from;
    if (matcher_.supports_buffer_search()) {
      const std::string_view hay = view(0, lim);
      while (at < lim) {
        auto c = TRY(matcher_.find_candidate(hay, at));
        if (!c || !on_a_line(c->start, lim)) return std::nullopt;
        const std::size_t ls = line_start(c->start, at);
        const std::size_t le = line_end(std::min(c->start, lim), lim);
        if (c->exact && c->end <= content_end(ls, le)) return Region{ls, le};
        if (TRY(line_matches(ls, le))) return Region{ls, le};
        at = le;
      }
      return std::nullopt;
    }
    while (at < lim) {
      const std::size_t le = line_end(at, lim);
      if (TRY(line_matches(at, le))) return Region{at, le};
      at = le;
    }
    return std::nullopt;
  }

  // Multi-line mode: the lines touched by the next match, joined with the
  // lines of every following match that begins inside them.
  Result<std::optional<Region>> next_block(std::size_t from, std::size_t lim) {
    const std::string_view hay = view(0, lim);
    auto m = TRY(matcher_.find_at(hay, from));
    if (!m || !on_a_line(m->start, lim)) return std::nullopt;
    auto last_byte = [](const Match& x) { return x.end > x.start ? x.end - 1 : x.start; };
    const std::size_t ls = line_start(m->start, from);
    std::size_t le = line_end(std::min(last_byte(*m), lim), lim);
    std::size_t next = m->end > m->start ? m->end : m->end + 1;
    while (next <= lim) {
      auto m2 = TRY(matcher_.find_at(hay, next));
      if (!m2 || m2->start >= le) break;
      le = std::max(le, line_end(std::min(last_byte(*m2), lim), lim));
      next = m2->end > m2->start ? m2->end : m2->end + 1;
    }
    return Region{ls, le};
  }

  // Reports one line (or block) to the sink, with a context break first
  // when it does not follow the last printed line.
  Result<void> emit(std::size_t ls, std::size_t le, bool is_match, ContextKind kind) {
    const std::uint64_t abs = buf_abs_ + ls;
    if (any_printed_ && abs > printed_upto_ && has_context() && !cfg_.passthru) {
      if (!TRY(sink_.context_break())) stop_ = true;
    }
    const SinkLine line{view(ls, le), line_number_at(ls), abs};
    const bool go_on = is_match ? TRY(sink_.matched(line)) : TRY(sink_.context(line, kind));
    any_printed_ = true;
    printed_upto_ = buf_abs_ + le;
    if (!go_on) stop_ = true;
    return {};
  }

  // A matching line (or block) with its before-context.
  Result<void> report(std::size_t ls, std::size_t le) {
    if (cfg_.before_context > 0 && !cfg_.passthru) {
      const std::size_t floor = printed_pos();
      std::size_t bs = ls;
      for (std::uint64_t k = 0; k < cfg_.before_context && bs > floor; ++k) bs = line_start(bs - 1, floor);
      while (bs < ls && !stop_) {
        const std::size_t e = line_end(bs, ls);
        TRY_VOID(emit(bs, e, false, ContextKind::Before));
        bs = e;
      }
      if (stop_) return {};
    }
    TRY_VOID(emit(ls, le, true, ContextKind::Other));
    ++match_count_;
    after_left_ = cfg_.after_context;
    if (cfg_.max_count && match_count_ >= *cfg_.max_count) max_reached_ = true;
    return {};
  }

  // Lines in [rs, re) that are not reported as matches: printed whole in
  // passthrough mode, otherwise only as after-context.
  Result<void> pass(std::size_t rs, std::size_t re) {
    while (rs < re && !stop_) {
      if (!cfg_.passthru && after_left_ == 0) return {};
      const std::size_t e = line_end(rs, re);
      TRY_VOID(emit(rs, e, false, cfg_.passthru ? ContextKind::Other : ContextKind::After));
      if (!cfg_.passthru) --after_left_;
      rs = e;
    }
    return {};
  }

  Result<void> process(std::size_t lim) {
    while (pos_ < lim && !stop_) {
      if (max_reached_) {
        // Only the after-context of the last allowed match remains.
        if (after_left_ == 0) {
          stop_ = true;
          break;
        }
        const std::size_t e = line_end(pos_, lim);
        TRY_VOID(emit(pos_, e, false, ContextKind::After));
        --after_left_;
        pos_ = e;
        continue;
      }
      auto region = TRY(next_region(pos_, lim));
      const std::size_t rs = region ? region->start : lim;
      const std::size_t re = region ? region->end : lim;
      if (!cfg_.invert_match) {
        TRY_VOID(pass(pos_, rs));
        if (!region || stop_) {
          pos_ = lim;
          break;
        }
        TRY_VOID(report(rs, re));
        pos_ = re;
        continue;
      }
      while (pos_ < rs && !stop_ && !max_reached_) {
        const std::size_t e = line_end(pos_, rs);
        TRY_VOID(report(pos_, e));
        pos_ = e;
      }
      if (stop_ || max_reached_) continue;
      if (!region) break;
      TRY_VOID(pass(rs, re));
      pos_ = re;
    }
    return {};
  }

  const SearcherConfig& cfg_;
  const Matcher& matcher_;
  ctx::InputStream& source_;
  Sink& sink_;

  std::vector<char> buf_;
  std::size_t end_ = 0;        // end of the valid data
  std::size_t pos_ = 0;        // start of the next unsearched line
  std::uint64_t buf_abs_ = 0;  // offset of buf_[0] in the input
  bool eof_ = false;
  std::optional<std::uint64_t> binary_offset_;

  std::size_t ln_pos_ = 0;  // buffer position whose line number is ln_val_
  std::uint64_t ln_val_ = 1;

  bool any_printed_ = false;
  std::uint64_t printed_upto_ = 0;  // offset just after the last reported line
  std::uint64_t after_left_ = 0;
  std::uint64_t match_count_ = 0;
  bool max_reached_ = false;
  bool stop_ = false;
};

}  // namespace

std::string_view Searcher::line_content(std::string_view line) const {
  if (config_.multiline) return line;
  if (!line.empty() && line.back() == config_.line_terminator) {
    line.remove_suffix(1);
    if (config_.crlf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

Result<void> Searcher::search(const Matcher& matcher, ctx::InputStream& source, Sink& sink) const {
  auto decoded = decoding_source(source, config_.encoding);
  SearchRun run(*this, matcher, *decoded, sink);
  return run.run();
}

}  // namespace ravlin::tovik::grep
