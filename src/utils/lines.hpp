#pragma once
// Splitting a text into lines. "\n" ends a line; a last line without one
// counts; a final "\n" starts no empty line after it, so the empty text has
// no lines. Which carriage return belongs to a line's ending, and so is left
// out of the line, is the caller's rule: it follows the format the text comes
// in, and the formats differ on a "\r" that ends the text.
//
// `lines(text, rule)` walks the lines without allocating (a loop may stop at
// any line); `split_lines(text, rule)` gathers them. Each line views the text.

#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

namespace ravlin::utils {

enum class CarriageReturn {
  // "\r\n" ends a line as "\n" does; a "\r" that ends the text, with no "\n"
  // after it, stays in the last line.
  BeforeLineFeed,
  // A "\r" is dropped from the end of every line, the last one too, whether
  // or not a "\n" follows it.
  AtEveryLineEnd,
  // Only "\n" ends a line; every "\r" is the line's own.
  Kept,
};

class Lines {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      step();
      return *this;
    }
    void operator++(int) { step(); }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    friend class Lines;
    iterator(std::string_view text, CarriageReturn rule) : rest_(text), rule_(rule) { step(); }

    void step() {
      if (rest_.empty()) {
        done_ = true;
        return;
      }
      const std::size_t nl = rest_.find('\n');
      line_ = rest_.substr(0, nl);
      rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
      const bool ended_by_line_feed = nl != std::string_view::npos;
      if (line_.ends_with('\r') &&
          (rule_ == CarriageReturn::AtEveryLineEnd || (rule_ == CarriageReturn::BeforeLineFeed && ended_by_line_feed)))
        line_.remove_suffix(1);
    }

    std::string_view rest_;
    std::string_view line_;
    CarriageReturn rule_ = CarriageReturn::BeforeLineFeed;
    bool done_ = false;
  };

  Lines(std::string_view text, CarriageReturn rule) : text_(text), rule_(rule) {}
  iterator begin() const { return iterator(text_, rule_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
  CarriageReturn rule_;
};

inline Lines lines(std::string_view text, CarriageReturn rule) { return Lines(text, rule); }

inline std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn rule) {
  std::vector<std::string_view> out;
  for (const std::string_view line : lines(text, rule)) out.push_back(line);
  return out;
}

}  // namespace ravlin::utils
