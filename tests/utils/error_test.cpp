#include "utils/error.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

namespace ravlin {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("value {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  const int x = TRY_CTX(parse_positive(v), "failed to double");
  return x * 2;
}

Result<void> check(int v) {
  TRY_VOID(parse_positive(v));
  return {};
}

// Reads a value that the caller keeps using afterwards.
Result<std::size_t> length_of(Result<std::string>& kept) {
  const std::string text = TRY(kept);
  return text.size();
}

// An error type of another layer (a parser's, say) that carries a position.
struct ParseError {
  std::string what;
  int at = 0;
  bool operator==(const ParseError&) const = default;
};

std::expected<int, ParseError> digit(char c, int at) {
  if (c < '0' || c > '9') return std::unexpected(ParseError{std::string("not a digit: ") + c, at});
  return c - '0';
}

std::expected<int, ParseError> two_digits(std::string_view text) {
  const int high = TRY(digit(text[0], 0));
  const int low = TRY(digit(text[1], 1));
  return high * 10 + low;
}

std::expected<void, ParseError> both_digits(std::string_view text) {
  TRY_VOID(digit(text[0], 0));
  TRY_VOID(digit(text[1], 1));
  return {};
}

TEST(Try, PropagatesAnyErrorTypeUnchanged) {
  EXPECT_EQ(two_digits("42").value(), 42);
  EXPECT_EQ(two_digits("4x").error(), (ParseError{"not a digit: x", 1}));
  EXPECT_EQ(two_digits("y2").error(), (ParseError{"not a digit: y", 0}));
  EXPECT_TRUE(both_digits("07"));
  EXPECT_EQ(both_digits("0?").error().at, 1);
}

TEST(Error, FormatsAsTheWholeChain) {
  Error e = Error::from_errno("settings.json", 2);
  e.add_context("failed to read settings");
  EXPECT_EQ(fmt::format("{}", e), "failed to read settings: settings.json: No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("[{:>6}]", Error("short")), "[ short]");  // string formatting options apply
  EXPECT_EQ(e.message(), "failed to read settings");              // the top-level message alone
}

TEST(Try, NamedResultKeepsItsValueAndTemporariesAreMoved) {
  Result<std::string> kept = std::string(64, 'x');
  EXPECT_EQ(length_of(kept).value(), 64u);
  EXPECT_EQ(length_of(kept).value(), 64u);
  EXPECT_EQ(*kept, std::string(64, 'x'));

  Result<std::string> failed = fail("broken");
  EXPECT_EQ(length_of(failed).error().message(), "broken");
  EXPECT_EQ(failed.error().message(), "broken");

  auto moved = [](Result<std::unique_ptr<int>> r) -> Result<int> {
    auto owned = TRY(std::move(r));
    return *owned;
  };
  EXPECT_EQ(moved(std::make_unique<int>(7)).value(), 7);
}

TEST(Error, ContextBecomesTopLevelMessageAndChainIsKept) {
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to double");
  EXPECT_EQ(r.error().root_cause(), "value -1 is not positive");
  EXPECT_EQ(r.error().full_message(), "failed to double: value -1 is not positive");
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_TRUE(check(1));
  EXPECT_EQ(check(0).error().message(), "value 0 is not positive");
}

// TRY on a named result (for example one kept in shared state) must leave it
// intact: a second use sees the same value or error.
Result<std::string> first_of(const Result<std::string>& kept) { return TRY(kept) + "!"; }
Result<std::string> ctx_of(Result<std::string>& kept) { return TRY_CTX(kept, "outer"); }
Result<void> void_of(Result<std::string>& kept) {
  TRY_VOID(kept);
  return {};
}

TEST(Error, TryLeavesANamedResultIntact) {
  Result<std::string> value = std::string("folder");
  EXPECT_EQ(first_of(value).value(), "folder!");
  EXPECT_EQ(ctx_of(value).value(), "folder");
  EXPECT_EQ(value.value(), "folder");

  Result<std::string> error = fail("no home");
  EXPECT_EQ(ctx_of(error).error().full_message(), "outer: no home");
  EXPECT_EQ(void_of(error).error().message(), "no home");
  EXPECT_EQ(first_of(error).error().message(), "no home");
  EXPECT_EQ(error.error().full_message(), "no home");

  // A temporary is still moved from, so move-only values pass through.
  auto owned = []() -> Result<std::unique_ptr<int>> {
    auto p = TRY(Result<std::unique_ptr<int>>(std::make_unique<int>(7)));
    return p;
  }();
  EXPECT_EQ(**owned, 7);
}

TEST(Error, OsErrorTextNamesTheNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno("open x", 21).message(), "open x: Is a directory (os error 21)");
  // What it names and the number travel with it, so that a caller need not
  // cut the system's words out of the text.
  const Error named = Error::from_errno("open x", 21);
  ASSERT_NE(named.payload<OsError>(), nullptr);
  EXPECT_EQ(named.payload<OsError>()->what, "open x");
  EXPECT_EQ(named.payload<OsError>()->code, 21);
  EXPECT_EQ(Error::from_errno("", 2).message(), "No such file or directory (os error 2)");
}

TEST(Error, PayloadTravelsWithCopiesAndContext) {
  struct Progress {
    int steps = 0;
  };
  Error error = Error("run failed").with_payload(Progress{3});
  error.add_context("outer");
  const Error copy = error;
  ASSERT_NE(copy.payload<Progress>(), nullptr);
  EXPECT_EQ(copy.payload<Progress>()->steps, 3);
  EXPECT_EQ(copy.payload<int>(), nullptr);
  EXPECT_EQ(Error("plain").payload<Progress>(), nullptr);
  EXPECT_EQ(copy.full_message(), "outer: run failed");
}

TEST(Error, PayloadsOfSeveralKindsTravelTogether) {
  struct Progress {
    int steps = 0;
  };
  struct Cancelled {};
  Error error = Error("run cancelled").with_payload(Progress{3});
  error.with_payload(Cancelled{}).add_context("outer");
  ASSERT_NE(error.payload<Progress>(), nullptr);
  EXPECT_EQ(error.payload<Progress>()->steps, 3);
  EXPECT_NE(error.payload<Cancelled>(), nullptr);
  // A second value of one kind replaces the first.
  error.with_payload(Progress{5});
  EXPECT_EQ(error.payload<Progress>()->steps, 5);
  EXPECT_NE(error.payload<Cancelled>(), nullptr);
}

// A new top-level message that reads the cause's own: callers see that one
// sentence, the chain (and the log line) keeps what lies under it without
// saying the quoted message twice.
TEST(Error, RephraseKeepsTheCauseWithoutRepeatingIt) {
  struct StartFailure {};
  Error cause = Error("No such file or directory (os error 2)").with_payload(StartFailure{});
  cause.add_context("nixd: could not start");
  const Error top = rephrased(cause, "Failed to spawn nixd: {}. Is nixd installed?", cause.message());
  EXPECT_EQ(top.message(), "Failed to spawn nixd: nixd: could not start. Is nixd installed?");
  EXPECT_EQ(top.root_cause(), "No such file or directory (os error 2)");
  EXPECT_EQ(top.chain().size(), 3u);
  EXPECT_EQ(fmt::format("{}", top),
            "Failed to spawn nixd: nixd: could not start. Is nixd installed?: No such file or directory (os error 2)");
  EXPECT_NE(top.payload<StartFailure>(), nullptr);
  EXPECT_EQ(cause.chain().size(), 2u);  // the cause itself is left as it was

  // Over a root alone the chain reads as the new message did before.
  EXPECT_EQ(rephrased(Error("bad"), "Syntax error in a.nix: {}", "bad").full_message(), "Syntax error in a.nix: bad");
  // A sentence added to a rephrased message keeps it where it was.
  EXPECT_EQ(rephrased(Error("x"), "Failed: {}", "x").add_sentence("Try again.").full_message(),
            "Failed: x. Try again.");
  // Context added above a rephrased message is shown as usual.
  EXPECT_EQ(Error("root").rephrase("top (root)").add_context("outer").full_message(), "outer: top (root)");
}

// A new top-level message that reads the whole chain of the cause ("Failed
// to init git: {}" with the error itself): callers see that sentence, which
// is also the whole chain; the cause and its payloads stay under it.
TEST(Error, RestateKeepsTheCauseUnderASentenceThatReadsItsChain) {
  struct NothingToCommit {};
  const Error cause = Error("nothing to commit").with_payload(NothingToCommit{}).add_context("commit failed");
  const Error top = restated(cause, "Failed to commit: {}", cause);
  EXPECT_EQ(top.message(), "Failed to commit: commit failed: nothing to commit");
  EXPECT_EQ(top.full_message(), top.message());
  EXPECT_EQ(top.chain(), (std::vector<std::string>{top.message(), "commit failed", "nothing to commit"}));
  EXPECT_NE(top.payload<NothingToCommit>(), nullptr);
  // Context above it, and a rephrase of it, read as usual.
  EXPECT_EQ(Error(top).add_context("bootstrap failed").full_message(), "bootstrap failed: " + top.message());
  EXPECT_EQ(rephrased(top, "Setup: {}", top.message()).full_message(), "Setup: " + top.message());
  // A sentence restated over a cause that quotes its own keeps to the chain.
  const Error quoted = rephrased(Error("x: y"), "spawn: {}", "x: y");
  EXPECT_EQ(restated(quoted, "Failed: {}", quoted).full_message(), "Failed: spawn: x: y");
}

// Errors compare their payloads by value where the payload's type compares,
// and as the same object otherwise.
TEST(Error, PayloadsCompareByValue) {
  struct Kind {
    int code = 0;
    bool operator==(const Kind&) const = default;
  };
  struct Opaque {};
  EXPECT_EQ(Error("x").with_payload(Kind{1}), Error("x").with_payload(Kind{1}));
  EXPECT_NE(Error("x").with_payload(Kind{1}), Error("x").with_payload(Kind{2}));
  EXPECT_NE(Error("x").with_payload(Kind{1}), Error("x"));
  EXPECT_EQ(Error::from_errno("a", 2), Error::from_errno("a", 2));
  const Error opaque = Error("x").with_payload(Opaque{});
  EXPECT_EQ(opaque, Error(opaque));
  EXPECT_NE(opaque, Error("x").with_payload(Opaque{}));
}

// Result<T> is a type of its own over std::expected<T, Error>, declared
// [[nodiscard]]: a call whose result is dropped unread does not compile
// (warnings are errors). A deliberate drop says so with a (void) cast.
static_assert(!std::is_same_v<Result<int>, std::expected<int, Error>>);
static_assert(std::is_base_of_v<std::expected<void, Error>, Result<void>>);
static_assert(std::is_convertible_v<std::expected<int, Error>, Result<int>>);
static_assert(std::is_convertible_v<std::unexpected<Error>, Result<std::string>>);
// An outcome whose failure is a value of its own is the same nodiscard type.
static_assert(std::is_base_of_v<std::expected<int, std::string>, Result<int, std::string>>);
static_assert(std::is_convertible_v<std::unexpected<std::string>, Result<int, std::string>>);

TEST(Result, ConvertsAndComparesAsTheExpectedItIs) {
  // Equal errors are equal results; a value and an error are not.
  EXPECT_TRUE(Result<int>(fail("x")) == Result<int>(fail("x")));
  EXPECT_FALSE(Result<int>(fail("x")) == Result<int>(fail("y")));
  EXPECT_TRUE(Result<int>(3) == Result<int>(3));
  EXPECT_FALSE(Result<int>(3) == Result<int>(fail("3")));
  EXPECT_TRUE(Result<void>() == Result<void>());
  EXPECT_TRUE(Result<int>(3) == 3);
  EXPECT_TRUE(Result<int>(fail("x")) == fail("x"));
  EXPECT_TRUE(Result<int>(3) != Result<int>(4));
  EXPECT_TRUE(Result<int>(fail("x")) != 3);
  const std::expected<int, Error> eight = 8;
  EXPECT_TRUE(Result<int>(8) == eight);
  // Another value type converts, as a plain std::expected does.
  const Result<int> doubled = 8;
  const Result<long> wider = doubled;
  EXPECT_EQ(wider.value(), 8L);
  const std::expected<int, Error> plain = fail("plain");
  const Result<int> from_plain = plain;
  EXPECT_EQ(from_plain.error().message(), "plain");
}

}  // namespace
}  // namespace ravlin
