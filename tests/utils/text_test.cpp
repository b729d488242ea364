/*
 * Checks the text helpers against fixed inputs: hashing, trimming, UTF-8 validation and repair,
 * path input, cutting at a byte limit and small conversions. Many tests are tables of input and
 * expected output, with the input streamed into the failure message so that a broken row can be
 * found. The path tests also depend on process-wide state, the `HOME` variable and the working
 * directory, and put both back before they end. They must not run in threads beside code that uses
 * either.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/temp_dir.hpp"

namespace ravlin::utils {
namespace {

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // `name` is kept as a bare pointer and used again in the destructor, so it must outlive the
  // object; the tests pass literals. A null `value` unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before `setenv`, which may invalidate the pointer that `getenv`
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ShortHash, KnownVectors) {
  EXPECT_EQ(short_hash("abc"), "ba7816bf");
  EXPECT_EQ(short_hash(""), "e3b0c442");
  EXPECT_EQ(short_hash("abc"), short_hash("abc"));
  EXPECT_NE(short_hash("abd"), short_hash("abc"));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Pieces hash as the text they join to, a NUL byte included.
  EXPECT_EQ(sha256_hex({"a", "", "bc"}), sha256_hex("abc"));
  // The lengths are given because a view built from a bare literal would end at the first NUL.
  EXPECT_EQ(sha256_hex({"x", std::string_view("\0", 1), "y"}), sha256_hex(std::string_view("x\0y", 3)));
  EXPECT_NE(sha256_hex({"x", "y"}), sha256_hex(std::string_view("x\0y", 3)));
}

TEST(Trim, UnicodeWhiteSpaceOnBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\rx\r\n", "x"},
      {"\u00A0\u2003x y\u3000\u2029", "x y"},
      {"\u0085x\u202F", "x"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
      {"", ""},
      {"\u1680\u205F", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9\U0001F600"));
  EXPECT_FALSE(is_valid_utf8("bad \xff"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a UTF-16 surrogate
  EXPECT_FALSE(is_valid_utf8("cut \xE2\x82"));
}

// Long runs of ASCII are passed over eight bytes at a time: every kind of
// sequence, valid or not, placed at every offset after such a run, is judged
// as a walk of one character at a time judges it.
TEST(Utf8, ValidityAfterRunsOfAsciiAsOneCharacterAtATime) {
  const auto walk = [](std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      char32_t c = 0;
      // A length of 0 marks an invalid sequence; without the check below, the walk would stay at
      // the same index.
      const std::size_t len = decode_utf8(text, i, c);
      if (len == 0) return false;
      i += len;
    }
    return true;
  };
  const std::string pieces[] = {"\u00e9",   "\u20ac",   "\U0001F600",       "\xff", "\xED\xA0\x80",
                                "\xE2\x82", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80", "\xE2\x82\xAC\xAC"};
  // Runs of 0 to 19 bytes cover zero, one and two whole eight-byte steps, so each piece starts at
  // every offset within a step.
  for (std::size_t run = 0; run < 20; ++run) {
    for (const auto& piece : pieces) {
      for (const std::string& tail : {std::string(), std::string("plain tail"), std::string(17, 'x')}) {
        const std::string text = std::string(run, 'a') + piece + tail;
        EXPECT_EQ(is_valid_utf8(text), walk(text)) << run << " " << piece.size() << " " << tail.size();
      }
    }
    EXPECT_TRUE(is_valid_utf8(std::string(run, 'a')));
  }
}

TEST(Trim, EndOnlyKeepsLeadingWhiteSpaceAndInvalidBytes) {
  EXPECT_EQ(trim_end_unicode("  x \u3000\n"), "  x");
  EXPECT_EQ(trim_end_unicode("x\xA0"), "x\xA0");  // a lone continuation byte is not white space
  EXPECT_EQ(trim_end_unicode(" \n\t"), "");
}

TEST(NormalizePathInput, Cases) {
  testing::TempDir home;
  // Declared after `home`, so `HOME` is restored before the temporary directory goes.
  ScopedEnv h("HOME", home.path().c_str());
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" ~ ", home.path().string()},      {"~/cfg ", (home.path() / "cfg").string()},
      {"~/", home.path().string() + "/"}, {"~//abs", "/abs"},
      {"~alice/x", cwd + "/~alice/x"},    {"/etc/nix-darwin/", "/etc/nix-darwin/"},
      {"../cfg", cwd + "/../cfg"},        {"\u00A0/a b\t", "/a b"},
      {"a/~/b", cwd + "/a/~/b"},
  };
  // Results are joined but not tidied: `../cfg` keeps its dots. Once `~/` is taken off `~//abs`,
  // the rest is absolute and replaces the home directory.
  for (const auto& c : cases) {
    auto r = normalize_path_input(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->string(), c.out) << c.in;
  }
  for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
    auto r = normalize_path_input(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Directory path is required");
  }
}

TEST(NormalizePathInput, EmptyHomeFallsBackToAccountDatabase) {
  ScopedEnv h("HOME", "");
  auto r = normalize_path_input("~");
  // The expected outcome depends on the machine: where no home directory can be found, the error
  // branch applies.
  auto home = home_dir();
  if (home) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *home);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unable to resolve home directory");
  }
}

TEST(NormalizePathInput, DeletedWorkingDirectoryGivesOsError) {
  const auto saved = std::filesystem::current_path();
  {
    testing::TempDir dir;
    const auto gone = dir.path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    auto r = normalize_path_input("rel");
    // Goes back before the assertions, since a failed `ASSERT_FALSE` returns at once and would
    // leave later tests in a removed directory.
    std::filesystem::current_path(saved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  }
}

// The limit counts bytes of text, and the dots come on top of it. In the row with limit 2, the
// limit falls inside a two-byte letter, so the cut moves back to 1.
TEST(TruncateWithEllipsis, Cases) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"hello world", 5, "hello..."},
      {"hello world", 11, "hello world"},
      {"hello world", 12, "hello world"},
      {"a\u00E9", 2, "a..."},
      {"a\u00E9", 3, "a\u00E9"},
      {"x", 0, "..."},
      {"", 0, ""},
      {"\u20AC\u20AC", 4, "\u20AC..."},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(FloorCharBoundary, StepsBackOverContinuationBytes) {
  const std::string text = "a\u00E9\u20AC";  // 1 + 2 + 3 bytes
  // Index 2 lies inside the second character and gives 1; 4 and 5 give 3; 7 is past the end and
  // gives the length, 6.
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6};
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(floor_char_boundary(text, i), expected[i]) << i;
}

TEST(NonEmptyTrimmedString, Cases) {
  EXPECT_EQ(non_empty_trimmed_string("  gpt-4o \n"), "gpt-4o");
  EXPECT_EQ(non_empty_trimmed_string("\t\n"), std::nullopt);
  EXPECT_EQ(non_empty_trimmed_string(""), std::nullopt);
}

TEST(UnixNow, ClockBeforeEpochGivesZero) {
  using namespace std::chrono;
  ManualClock before(system_clock::time_point{} - seconds(10));
  EXPECT_EQ(unix_now(before), 0u);
  // The 999 milliseconds are dropped, not rounded up.
  ManualClock at(system_clock::time_point{} + milliseconds(1'700'000'000'999));
  EXPECT_EQ(unix_now(at), 1'700'000'000u);
  EXPECT_GT(unix_now(), 1'700'000'000u);
}

TEST(ToValidUtf8, ReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(to_valid_utf8("ok \u00E9"), "ok \u00E9");
  // The literal is split because a hex escape takes in every hex digit that follows, and `b` is
  // one.
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\uFFFD");                  // truncated sequence: one replacement
  // `A0` cannot follow `ED` in valid UTF-8, so no two of these bytes belong together and each gets
  // its own replacement.
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\uFFFD\uFFFD");
}

TEST(AsciiLowercase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lowercase("Gpt-4O \u00C9T\u0130"), "gpt-4o \u00C9t\u0130");
  EXPECT_EQ(ascii_lowercase(""), "");
}

TEST(HexDigitValue, BothCasesAndOthers) {
  // `/` and `g` sit just outside the ranges ending at `0` and `f`, where an off-by-one in a range
  // check would show.
  const std::vector<std::pair<char, int>> cases = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
                                                   {'g', -1}, {'/', -1}, {' ', -1}};
  for (const auto& [c, v] : cases) EXPECT_EQ(hex_digit_value(c), v) << c;
}

}  // namespace
}  // namespace ravlin::utils
