/*
 * Runs searches over small inputs and compares the complete, ordered list of reported events with
 * an expected one, so a missing, extra or misplaced event fails a test. For most cases search()
 * builds a matcher and a Searcher from matching settings, feeds them a memory input and returns
 * what a RecordingSink wrote down. Tests that need an early stop, a failing read or short reads
 * drive the Searcher themselves. The last test generates a large text and checks the buffered
 * search against matching each line alone, with both regex engines.
 */
#include "tovik/grep/searcher.hpp"
#include "tovik/grep/literal.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

namespace ravlin::tovik::grep {
namespace {

// Records the searcher's events as text: "m3@10 text" for a match on line 3
// at offset 10, "b"/"a"/"o" for before/after/other context, "--" for a
// break, and "end <bytes> <binary offset>".
class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(std::optional<std::size_t> stop_after = std::nullopt) : stop_after_(stop_after) {}

  Result<bool> matched(const SinkLine& l) override {
    add('m', l);
    ++matches_;
    // The match is recorded and counted before the limit is tested, so the one that reaches it
    // still appears in the events. Without a limit the answer is true each time.
    return !(stop_after_ && matches_ >= *stop_after_);
  }
  Result<bool> context(const SinkLine& l, ContextKind k) override {
    add(k == ContextKind::Before ? 'b' : k == ContextKind::After ? 'a' : 'o', l);
    return true;
  }
  Result<bool> context_break() override {
    events.push_back("--");
    return true;
  }
  Result<void> finish(const SinkFinish& f) override {
    events.push_back(
        fmt::format("end {} {}", f.bytes_searched, f.binary_offset ? std::to_string(*f.binary_offset) : "-"));
    return {};
  }

  std::vector<std::string> events;

 private:
  // Replaces newline, NUL and carriage return by '|', '0' and 'R' so that an event stays on one
  // readable line and shows which terminator the searcher passed along.
  void add(char kind, const SinkLine& l) {
    std::string text(l.bytes);
    for (auto& c : text)
      if (c == '\n') c = '|';
      else if (c == '\0') c = '0';
      else if (c == '\r') c = 'R';
    events.push_back(
        fmt::format("{}{}@{} {}", kind, l.line_number ? std::to_string(*l.line_number) : "?", l.absolute_offset, text));
  }
  std::optional<std::size_t> stop_after_;
  std::size_t matches_ = 0;
};

std::vector<std::string> search(const std::string& input, const std::string& pattern, SearcherConfig sc,
                                MatcherConfig mc = {}, bool pcre2 = false) {
  // The matcher must agree with the searcher on line ends and multiline mode, so these fields are
  // copied from the searcher's settings and overwrite whatever the caller put in mc.
  sc.line_numbers = true;
  mc.crlf = sc.crlf;
  mc.null_data = sc.line_terminator == '\0';
  mc.multiline = sc.multiline;
  auto m = pcre2 ? build_pcre2_matcher({pattern}, mc) : build_default_matcher({pattern}, mc);
  EXPECT_TRUE(m.has_value());
  Searcher s(sc);
  ctx::MemoryInput src(input);
  RecordingSink sink;
  auto r = s.search(**m, src, sink);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return sink.events;
}

using Events = std::vector<std::string>;

SearcherConfig with(std::function<void(SearcherConfig&)> f) {
  SearcherConfig c;
  f(c);
  return c;
}

TEST(Searcher, ReportsMatchingLinesWithNumbersAndOffsets) {
  EXPECT_EQ(search("a\nfoo\nb\nfoo bar", "foo", {}), (Events{"m2@2 foo|", "m4@8 foo bar", "end 15 -"}));
  EXPECT_EQ(search("", "x*", {}), (Events{"end 0 -"}));
  EXPECT_EQ(search("abc", "$", {}), (Events{"m1@0 abc", "end 3 -"}));
  EXPECT_EQ(search("abc\n", "^$", {}), (Events{"end 4 -"}));
  EXPECT_EQ(search("a\n\nb\n", "^$", {}), (Events{"m2@2 |", "end 5 -"}));
}

TEST(Searcher, ContextGroupsAndBreaks) {
  const std::string text = "1\n2\nx3\n4\n5\n6\n7\nx8\n9\n";
  EXPECT_EQ(search(text, "x", with([](auto& c) { c.before_context = 1, c.after_context = 1; })),
            (Events{"b2@2 2|", "m3@4 x3|", "a4@7 4|", "--", "b7@13 7|", "m8@15 x8|", "a9@18 9|", "end 20 -"}));
  // Groups that touch are not separated.
  EXPECT_EQ(search(text, "x", with([](auto& c) { c.after_context = 4; })),
            (Events{"m3@4 x3|", "a4@7 4|", "a5@9 5|", "a6@11 6|", "a7@13 7|", "m8@15 x8|", "a9@18 9|", "end 20 -"}));
  // Before-context never repeats a printed line.
  EXPECT_EQ(search("x1\nx2\n3\n", "x", with([](auto& c) { c.before_context = 5; })),
            (Events{"m1@0 x1|", "m2@3 x2|", "end 8 -"}));
  // With passthru each non-matching line is reported as other context, so before_context has no
  // effect and there are no breaks.
  EXPECT_EQ(search(text, "x", with([](auto& c) { c.passthru = true, c.before_context = 1; })),
            (Events{"o1@0 1|", "o2@2 2|", "m3@4 x3|", "o4@7 4|", "o5@9 5|", "o6@11 6|", "o7@13 7|", "m8@15 x8|",
                    "o9@18 9|", "end 20 -"}));
}

TEST(Searcher, InvertAndMaxCount) {
  const std::string text = "a\nx\nb\nc\nx\n";
  EXPECT_EQ(search(text, "x", with([](auto& c) { c.invert_match = true; })),
            (Events{"m1@0 a|", "m3@4 b|", "m4@6 c|", "end 10 -"}));
  EXPECT_EQ(search(text, "x", with([](auto& c) { c.invert_match = true, c.max_count = 2, c.after_context = 1; })),
            (Events{"m1@0 a|", "a2@2 x|", "m3@4 b|", "a4@6 c|", "end 10 -"}));
  // After the last allowed match only its after-context is printed, matches included.
  EXPECT_EQ(search("x1\nx2\nx3\nx4\n", "x", with([](auto& c) { c.max_count = 1, c.after_context = 2; })),
            (Events{"m1@0 x1|", "a2@3 x2|", "a3@6 x3|", "end 12 -"}));
  // A limit of zero finds nothing and counts no bytes, yet finish() is still called.
  EXPECT_EQ(search("x\n", "x", with([](auto& c) { c.max_count = 0; })), (Events{"end 0 -"}));
}

TEST(Searcher, BinaryDetection) {
  const std::string text = std::string("x1\nab\0cx\nx2\n", 12);
  EXPECT_EQ(search(text, "x", with([](auto& c) { c.binary = BinaryDetection::Quit; })),
            (Events{"m1@0 x1|", "end 5 5"}));
  EXPECT_EQ(search(text, "x", with([](auto& c) { c.binary = BinaryDetection::Convert; })),
            (Events{"m1@0 x1|", "m3@6 cx|", "m4@9 x2|", "end 12 5"}));
  EXPECT_EQ(search(text, "x", {}), (Events{"m1@0 x1|", "m2@3 ab0cx|", "m3@9 x2|", "end 12 -"}));
}

TEST(Searcher, LineTerminators) {
  // NUL-terminated records; "^" and "$" at record edges.
  const std::string records = std::string("ab\ncd\0ef\0", 9);
  // With NUL as terminator the newline is ordinary text, so "cd" after it is not at the start of a
  // record. It is at the end of one, which the "$" search confirms.
  EXPECT_EQ(search(records, "^cd", with([](auto& c) { c.line_terminator = '\0'; })), (Events{"end 9 -"}));
  EXPECT_EQ(search(records, "cd$", with([](auto& c) { c.line_terminator = '\0'; })),
            (Events{"m1@0 ab|cd0", "end 9 -"}));
  // CRLF: "\r" is not part of the line's text.
  for (bool pcre : {false, true}) {
    // Only the crlf setting lets "$" match before the "\r". The reported bytes keep the "\r"
    // either way, and both engines must agree.
    EXPECT_EQ(search("ab\r\ncd\r\n", "b$", with([](auto& c) { c.crlf = true; }), {}, pcre),
              (Events{"m1@0 abR|", "end 8 -"}));
    EXPECT_EQ(search("ab\r\ncd\r\n", "b$", {}, {}, pcre), (Events{"end 8 -"}));
  }
}

TEST(Searcher, MultilineBlocks) {
  const std::string text = "a\nfoo\nbar\nb\nfoo\nbar baz\nc\n";
  const auto ml = with([](auto& c) { c.multiline = true; });
  // A block is widened to whole lines: the second match ends after "bar", but all of "bar baz" is
  // reported. Number and offset are those of the first line.
  EXPECT_EQ(search(text, "foo\\nbar", ml), (Events{"m2@2 foo|bar|", "m5@12 foo|bar baz|", "end 26 -"}));
  // A match starting on the last line of a block joins it.
  EXPECT_EQ(search("x1\nx2\ny\n", "x\\d\\nx|2", ml), (Events{"m1@0 x1|x2|", "end 8 -"}));
  // Inversion drops each line a match touches, here 2, 3, 5 and 6, not just the lines where a
  // match starts.
  EXPECT_EQ(search(text, "foo\\nbar", with([](auto& c) { c.multiline = true, c.invert_match = true; })),
            (Events{"m1@0 a|", "m4@10 b|", "m7@24 c|", "end 26 -"}));
  EXPECT_EQ(search("abc", "$", ml), (Events{"m1@0 abc", "end 3 -"}));
}

TEST(Searcher, EncodingsAreDecodedBeforeSearching) {
  auto run = [](const std::string& input, const std::string& label) {
    SearcherConfig c;
    auto enc = encoding_from_label(label);
    EXPECT_TRUE(enc.has_value());
    c.encoding = *enc;
    return search(input, "h\xC3\xA9", c);
  };
  // Two bytes of byte order mark and three 16-bit units. Offsets and totals count decoded UTF-8
  // without the mark: 1 for "h", 2 for the accented letter and 1 for the newline give 4. With
  // "none" the 8 raw bytes are searched.
  const std::string utf16le("\xFF\xFEh\0\xE9\0\n\0", 8);
  EXPECT_EQ(run(utf16le, "auto"), (Events{"m1@0 h\xC3\xA9|", "end 4 -"}));
  EXPECT_EQ(run(utf16le, "none"), (Events{"end 8 -"}));
  EXPECT_EQ(run(std::string("\xFE\xFF\0h\0\xE9\0\n", 8), "auto"), (Events{"m1@0 h\xC3\xA9|", "end 4 -"}));
  EXPECT_EQ(run("\xEF\xBB\xBFh\xC3\xA9\n", "auto"), (Events{"m1@0 h\xC3\xA9|", "end 4 -"}));
  EXPECT_EQ(run("h\xE9\n", "latin1"), (Events{"m1@0 h\xC3\xA9|", "end 4 -"}));
  EXPECT_EQ(run(std::string("h\0\xE9\0", 4), " UTF-16LE "), (Events{"m1@0 h\xC3\xA9", "end 3 -"}));
  // Undecodable input becomes U+FFFD.
  EXPECT_EQ(run(std::string("h\0\x00\xD8\xE9\0", 6), "utf-16le"), (Events{"end 6 -"}));
  EXPECT_EQ(encoding_from_label("klingon").error().message(), "unknown encoding: klingon");
}

TEST(Searcher, LineCountsAgreeWithAByteLoop) {
  std::mt19937 rng(7);
  std::string data(70000, 'a');
  for (auto& c : data) c = (rng() % 5 == 0) ? '\n' : static_cast<char>('a' + rng() % 3);
  // The lengths sit on and beside multiples of 16, up to 255 * 16, where counting in blocks with
  // byte-wide sums would have to handle a tail or a full sum. Offset 3 adds an unaligned start.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 255u * 16u, 255u * 16u + 5u, 4096u, 70000u}) {
    for (std::size_t off : {0u, 3u}) {
      if (off + len > data.size()) continue;
      const std::size_t want = static_cast<std::size_t>(std::count(data.begin() + off, data.begin() + off + len, '\n'));
      EXPECT_EQ(count_byte(data.data() + off, len, '\n'), want) << len << "+" << off;
    }
  }
  const std::string all(5000, '\n');
  EXPECT_EQ(count_byte(all.data(), all.size(), '\n'), 5000u);
}

TEST(Searcher, StopsWhenTheSinkSaysSo) {
  auto m = build_default_matcher({"x"}, {});
  Searcher s({});
  ctx::MemoryInput src("x\nx\nx\n");
  RecordingSink sink(1);
  ASSERT_TRUE(s.search(**m, src, sink).has_value());
  // Line numbers are off by default, hence the "?". Stopping from the sink is not an error:
  // finish() still runs, and its count covers all 6 bytes.
  EXPECT_EQ(sink.events, (Events{"m?@0 x|", "end 6 -"}));
}

TEST(Searcher, ReadErrorsEndTheSearch) {
  struct Failing final : ctx::InputStream {
    Result<std::size_t> read(std::span<char>) override { return fail("Input/output error (os error 5)"); }
  } src;
  auto m = build_default_matcher({"x"}, {});
  RecordingSink sink;
  auto r = Searcher({}).search(**m, src, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Input/output error (os error 5)");
}

// A source that hands out its bytes in small, uneven pieces.
class TrickleSource final : public ctx::InputStream {
 public:
  TrickleSource(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // Step 1 yields reads of 1, 2, 4 and 1 bytes from positions 0, 1, 3 and 7, given room and
    // data. The step must be at least 1, since a first read of 0 bytes would signal the end of
    // input.
    const std::size_t n = std::min({buf.size(), step_ + (pos_ % 7), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(Searcher, ByteOrderMarksAreFoundInShortReads) {
  auto m = build_default_matcher({"h\xC3\xA9"}, {});
  ASSERT_TRUE(m.has_value());
  const Searcher s(SearcherConfig{.line_numbers = true});
  // The first read returns a single byte, so a mark is split across reads and has to be pieced
  // together. Bytes that turn out not to be a mark must still be searched from offset 0, even when
  // the input ends after one.
  for (const auto& [input, want] : std::vector<std::pair<std::string, Events>>{
           {"\xEF\xBB\xBFh\xC3\xA9\n", {"m1@0 h\xC3\xA9|", "end 4 -"}},
           {std::string("\xFF\xFEh\0\xE9\0\n\0", 8), {"m1@0 h\xC3\xA9|", "end 4 -"}},
           {"xh\xC3\xA9\n", {"m1@0 xh\xC3\xA9|", "end 5 -"}},
           {"h", {"end 1 -"}},
       }) {
    TrickleSource src(input, 1);
    RecordingSink sink;
    ASSERT_TRUE(s.search(**m, src, sink).has_value());
    EXPECT_EQ(sink.events, want);
  }
}

// Every setting of the fast buffer search must report exactly the lines a
// plain line-by-line check finds, across buffer refills and long lines.
TEST(Searcher, BufferSearchAgreesWithLineByLineMatching) {
  std::mt19937 rng(12345);
  // The escape in "PAR" is the Kelvin sign, which Unicode case folding equates with "k", and
  // "\xFF" is not valid UTF-8. Both are hard for a search that works on bytes.
  const std::vector<std::string> words = {"Sherlock", "holmes",     "HOLMES",  "park", "PAR\xE2\x84\xAA",
                                          "foo_bar",  "watson",     "x",       " ",    "-",
                                          "\xFF",     "2024-01-02", "foo.bar", "hello"};
  std::string text;
  while (text.size() < 600 * 1024) {
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += words[rng() % words.size()] + " ";
    if (rng() % 4000 == 0) text += std::string(200000 + rng() % 1000, 'y');  // a line longer than the buffer
    text += "\n";
    if (rng() % 20 == 0) text += "watson \n";
  }
  struct Setting {
    std::string pattern;
    MatcherConfig config;
    std::vector<std::string> more = {};  // further patterns
  };
  auto mc = [](std::function<void(MatcherConfig&)> f) {
    MatcherConfig c;
    f(c);
    return c;
  };
  // In "o\\s+w" the "\\s" can also match a newline, so "hello \nwatson" would match across two
  // lines in a raw buffer. Such a hit must not be reported, as neither line matches alone.
  const std::vector<Setting> settings = {
      {"holmes", {}},
      {"holmes", mc([](auto& c) { c.case_mode = CaseMode::Insensitive; })},
      {"park", mc([](auto& c) { c.case_mode = CaseMode::Insensitive; })},
      {"holmes", mc([](auto& c) { c.case_mode = CaseMode::Insensitive, c.word = true; })},
      {"[A-Z][a-z]+ holmes", {}},
      {"\\d{4}-\\d\\d", {}},
      {"o\\s+w", {}},
      {"^x", {}},
      {"x $", {}},
      {"foo.bar", mc([](auto& c) { c.fixed_strings = true; })},
      {"(watson )+", mc([](auto& c) { c.line = true; })},
      {"holmes|watson|foo_bar", {}},
      {"holmes|park|hello", mc([](auto& c) { c.case_mode = CaseMode::Insensitive; })},
      {"sherlock|2024|watson", mc([](auto& c) { c.case_mode = CaseMode::Insensitive; })},
      {"holmes|watson", mc([](auto& c) { c.case_mode = CaseMode::Insensitive, c.word = true; })},
      {"holmes|x", {}},
      {"foo.bar", mc([](auto& c) { c.fixed_strings = true; }), {"x -", "PAR\xE2\x84\xAA"}},
      {"Holmes", mc([](auto& c) { c.fixed_strings = true, c.case_mode = CaseMode::Insensitive; }), {"park"}},
      {"(holmes|watson) [a-z]+", {}},
      {"[hw]olmes|wat(son|ts)", {}},
      {"(?i)park|sherlock", {}},
  };
  for (bool pcre : {false, true}) {
    for (const auto& st : settings) {
      std::vector<std::string> patterns{st.pattern};
      patterns.insert(patterns.end(), st.more.begin(), st.more.end());
      auto m = pcre ? build_pcre2_matcher(patterns, st.config) : build_default_matcher(patterns, st.config);
      ASSERT_TRUE(m.has_value()) << st.pattern;
      // Expected: each line checked on its own.
      std::vector<std::string> want;
      std::size_t start = 0;
      std::uint64_t ln = 1;
      // Each generated line ends in a newline, so find() succeeds on every pass and the loop ends
      // exactly at the end of the text.
      while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view content(text.data() + start, nl - start);
        if (*(*m)->find_at(content, 0)) want.push_back(fmt::format("m{}@{}", ln, start));
        start = nl + 1;
        ++ln;
      }
      SearcherConfig sc;
      sc.line_numbers = true;
      TrickleSource src(text, 40000);
      RecordingSink sink;
      ASSERT_TRUE(Searcher(sc).search(**m, src, sink).has_value());
      std::vector<std::string> got;
      for (const auto& e : sink.events)
        if (e[0] == 'm') got.push_back(e.substr(0, e.find(' ')));
      EXPECT_EQ(got, want) << st.pattern << (pcre ? " pcre2" : " re2");
      // Guards against an empty success: a pattern that matches nowhere would make both lists
      // equal without testing anything.
      EXPECT_FALSE(want.empty()) << st.pattern;
    }
  }
}

}  // namespace
}  // namespace ravlin::tovik::grep
