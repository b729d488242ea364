// The verdict on Nix text an edit writes: the scan's verdicts and reasons,
// and how the scan and Nix's own rules combine with the text the edit
// replaces, compared with nix-instantiate.

#include "nix_syntax/validate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/nix_oracle.hpp"

namespace ravlin::nix_syntax {
namespace {

struct ScanCase {
  const char* text;
  const char* reason;  // "" passes
};

const ScanCase kScanCases[] = {
    {"", ""},
    {"{ a = \"}\"; }", ""},
    {"{ a = \"x ${b} y\"; }", ""},
    {"{ a = \"x ${b y\"; }", "unclosed string literal"},
    {"{ a = ''x ''${ not interpolated''; }", ""},
    {"{ a = ''it'''s''; }", ""},
    {"{ a = ''x ''\\n ${b} y''; }", ""},
    {"{ # {\n a = 1; }", ""},
    {"{ /* { */ a = 1; }", ""},
    {"{ a = 1; } /* never closed", "unclosed block comment /*...*/"},
    {"/*/", "unclosed block comment /*...*/"},
    {"/* x *", "unclosed block comment /*...*/"},
    {"/* a ** b */ 1", ""},
    {"{ a = [ ( ] ); }", "unmatched closing bracket ']'"},
    {"{ a = 1; }}", "unmatched closing brace '}'"},
    {")", "unmatched closing parenthesis ')'"},
    {"{{[", "2 unmatched opening brace(s)"},
    {"[ [ 1 ]", "1 unmatched opening bracket(s)"},
    {"((1)", "1 unmatched opening parenthesis/parentheses"},
    {"\"abc", "unclosed string literal"},
    {"{ \"abc", "unclosed string literal"},
    {"{ a = ''abc", "unclosed multiline string ''...''"},
    {"{ a = \"\\\"\"; }", ""},
    {"{ a = 'b'; }", ""},
    {"{ a = 2 / 3; }", ""},
    {"{ a = \"ü${\"ö\"}\"; } # é", ""},
};

TEST(NixScan, VerdictsAndReasons) {
  for (const ScanCase& c : kScanCases) {
    SCOPED_TRACE(c.text);
    auto scanned = scan_nix_syntax(c.text);
    if (*c.reason == '\0') {
      EXPECT_TRUE(scanned) << scanned.error().message();
    } else {
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error().message(), c.reason);
    }
  }
}

// Where the scan refuses a text, Nix refuses it too (the scan is coarser: a
// text may pass it and still not parse).
TEST(NixScan, RefusesOnlyWhatNixRefuses) {
  testing::NixOracle nix;
  for (const ScanCase& c : kScanCases) {
    SCOPED_TRACE(c.text);
    auto parsed = nix.parse(c.text);
    if (*c.reason != '\0') {
      EXPECT_FALSE(parsed.ok) << "Nix parses a text the scan refuses";
    }
  }
}

// What Nix makes of the text written, next to the verdict.
enum class Nix {
  Agrees,        // Nix accepts exactly what the verdict accepts
  ScanStricter,  // Nix accepts a text the scan refuses
  EmptyFile,     // Nix refuses the empty text, which passes
};

struct EditCase {
  std::optional<std::string> before;  // absent: a new file
  std::string after;
  std::string reason;  // "" accepted
  Nix nix = Nix::Agrees;
};

// The program's verdict: whatever the file held, it writes a text Nix
// accepts; only a file the scan alone refused need not mend that.
TEST(NixEditVerdict, NixsRulesHoldWhateverTheFileHeldAndTheScanUnlessItRefusedTheFile) {
  const std::string valid = "{ a = 1; }";
  const std::string undefined = "{ a = b; }";
  const std::string scan_refused = "{ s = \"$${\"; }";  // Nix reads "$$" as two dollars
  const std::string broken = "{ x = [ ; }";
  const EditCase cases[] = {
      // A new file.
      {std::nullopt, "{ a = 1; }", ""},
      {std::nullopt, "{ a = b; }", "undefined variable 'b' at line 1, column 7"},
      {std::nullopt, "{ a = 1;", "1 unmatched opening brace(s)"},
      {std::nullopt, "{ a = \"${x\"; }", "unclosed string literal"},
      {std::nullopt, "# nothing yet\n", "unexpected end of file at line 2, column 1"},
      {std::nullopt, "", "", Nix::EmptyFile},
      // A file Nix accepted.
      {valid, "{ a = 1; b = [ 1 2 ]; }", ""},
      {valid, "{ a = 1; a = 2; }", "attribute 'a' already defined at line 1, column 10"},
      {valid, "{ a = ./dir/; }", "path './dir/' has a trailing slash at line 1, column 7"},
      {valid, "{ a = [ 1 ( ]; }", "unmatched closing bracket ']'"},
      {valid, "{ a = 1 }", "missing ';' at line 1, column 8"},
      {valid, "{ a = \"$${\"; }", "unclosed string literal", Nix::ScanStricter},
      {valid, "", "", Nix::EmptyFile},
      // A file Nix refused: the text written must be one Nix accepts.
      {undefined, "{ a = b; c = d; }", "undefined variable 'd' at line 1, column 14"},
      {undefined, "{ a = 1 }", "missing ';' at line 1, column 8"},
      {undefined, "{ a = b; c = [ ; }", "unmatched closing brace '}'"},
      {undefined, "{ a = 1; }", ""},
      // An emptied file counts as a new one.
      {"", "{ a = b; }", "undefined variable 'b' at line 1, column 7"},
      // A file only the scan refused: Nix's rules still bind.
      {scan_refused, "{ s = \"$${\"; t = 1; }", ""},
      {scan_refused, "{ s = \"$${\"; t = 1 }", "missing ';' at line 1, column 19"},
      {scan_refused, "{ t = u; }", "undefined variable 'u' at line 1, column 7"},
      // A file both refused.
      {broken, "{ x = [ ; y = 1; }", "missing ']' at line 1, column 8"},
      {broken, "{ x = [ ]; y = 1; }", ""},
  };
  testing::NixOracle nix;
  for (const EditCase& c : cases) {
    SCOPED_TRACE("before: " + c.before.value_or("<none>") + "\nafter: " + c.after);
    auto judged = validate_nix_edit(c.after, c.before);
    if (c.reason.empty()) {
      EXPECT_TRUE(judged) << judged.error().message();
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message(), c.reason);
    }
    const bool nix_accepts = nix.parse(c.after).ok;
    switch (c.nix) {
      case Nix::Agrees:
        EXPECT_EQ(nix_accepts, c.reason.empty());
        break;
      case Nix::ScanStricter:
        EXPECT_TRUE(nix_accepts);
        break;
      case Nix::EmptyFile:
        EXPECT_FALSE(nix_accepts);
        break;
    }
  }
}

}  // namespace
}  // namespace ravlin::nix_syntax
