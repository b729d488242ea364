// The whole `rg` command over temporary directory trees: what each walk
// option finds, the listing modes, compressed files, cancellation, and the
// same output from one search thread and from several.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "process/process.hpp"
#include "rg_harness.hpp"
#include "testing/temp_dir.hpp"
#include "tovik/grep/rg.hpp"

namespace ravlin::tovik::grep {
namespace {

namespace fs = std::filesystem;
using testing::RgInvocation;
using testing::RgResult;
using testing::run_rg;

// Splits the text at newlines, sorts the lines and joins them again, so two outputs can be
// compared whatever their order. Duplicates stay, so a line printed twice still shows as a
// difference. A last line without its newline gains one: "b\na" becomes "a\nb\n".
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// One command line and the exact result it must give. The defaults describe a run that found
// something and wrote no errors; a run that finds nothing needs code 1, and one that met an error
// needs code 2 together with the error text.
struct Case {
  std::vector<std::string> args;
  std::string out;
  int code = 0;
  std::string err = "";
};

// Labels a failed expectation with its command line, since many cases share the same expectation
// lines.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

// Runs every test with one search thread and with several: the output must
// not depend on it.
class RgDir : public ::testing::TestWithParam<std::size_t> {
 protected:
  // googletest builds a new fixture object for each test, so a test may add files or links to its
  // tree without disturbing the others.
  void SetUp() override {
    const auto& d = dir_;
    d.write("a.txt", "alpha needle\n");
    d.write("b.rs", "fn needle() {}\n");
    d.write(".hidden.txt", "needle hidden\n");
    // SetUp creates no .git directory, yet the expected outputs leave out ignored.txt and build/.
    d.write(".gitignore", "ignored.txt\nbuild/\n");
    d.write("ignored.txt", "needle ignored\n");
    d.write("build/out.txt", "needle build\n");
    d.write("sub/c.txt", "needle sub\n");
    d.write("sub/d.md", "no match\n");
    // Hides sub/x.log, which therefore turns up only in the cases that switch ignore files off.
    d.write("sub/.ignore", "*.log\n");
    d.write("sub/x.log", "needle log\n");
    d.write("sub/deep/e.rs", "needle deep\n");
    // The upper-case extension tells case-sensitive globs and types from insensitive ones. It also
    // shows that paths sort by byte: "F" (0x46) comes before "e" (0x65).
    d.write("sub/deep/F.RS", "needle upper\n");
    d.write("sizes/exact.txt", std::string(1011, 'x') + "\nneedle 1K\n");   // 1024 bytes
    d.write("sizes/over.txt", std::string(1012, 'x') + "\nneedle 1K+1\n");  // 1025 bytes
    // The explicit length is needed because a plain literal would end at the NUL in the middle.
    // The two lines and that NUL make 11 + 1 + 11 = 23 bytes, and the 24th is the literal's own
    // terminator, so the file ends in a NUL as well.
    d.write("bin/data.bin", std::string("needle one\n\0needle two\n", 24));
  }

  // Runs in the temporary directory, so the expected paths can be relative. The invocation has to
  // be moved because it holds a unique_ptr and cannot be copied.
  RgResult rg(std::vector<std::string> args) {
    RgInvocation how;
    how.cwd = dir_.path();
    how.threads = GetParam();
    return run_rg(args, std::move(how));
  }

  // Runs each case with --sort=path added, so the order is fixed.
  void check_sorted(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // The sort option goes before the case's own arguments, so a --sortr in the case comes later
      // and wins. DescendingPathOrder and FilesListing depend on this order.
      std::vector<std::string> args = {"--sort", "path"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const RgResult r = rg(args);
      EXPECT_EQ(r.out, c.out) << joined(c.args);
      EXPECT_EQ(r.err, c.err) << joined(c.args);
      EXPECT_EQ(r.code, c.code) << joined(c.args);
    }
  }

  ravlin::testing::TempDir dir_{"rg-dir"};
};

// Walks leave out hidden and ignored files separately: --no-ignore brings back ignored.txt,
// build/out.txt and sub/x.log, but .hidden.txt still needs --hidden. When switches contradict each
// other the later one counts, so "-u --ignore" gives the plain result again.
TEST_P(RgDir, HiddenAndIgnoredFilesAndTheirSwitches) {
  // What a plain walk finds, in byte order of the paths. sub/d.md is walked too but does not
  // contain the pattern.
  const std::string visible =
      "a.txt:alpha needle\n"
      "b.rs:fn needle() {}\n"
      "bin/data.bin:needle one\n"
      "sizes/exact.txt:needle 1K\n"
      "sizes/over.txt:needle 1K+1\n"
      "sub/c.txt:needle sub\n"
      "sub/deep/F.RS:needle upper\n"
      "sub/deep/e.rs:needle deep\n";
  // The root shapes the printed paths: "." adds no prefix, "./sub/" is kept as typed, and a single
  // file named explicitly gets no path at all. Depth counts from the root, so 1 reaches only the
  // files directly in it and 0 finds nothing in a directory.
  check_sorted({
      {{"needle"}, visible},
      {{"needle", "."}, visible},
      {{"needle", "sub"}, "sub/c.txt:needle sub\nsub/deep/F.RS:needle upper\nsub/deep/e.rs:needle deep\n"},
      {{"needle", "./sub/"}, "./sub/c.txt:needle sub\n./sub/deep/F.RS:needle upper\n./sub/deep/e.rs:needle deep\n"},
      {{"needle", "--hidden"}, ".hidden.txt:needle hidden\n" + visible},
      {{"needle", "--no-ignore"},
       "a.txt:alpha needle\nb.rs:fn needle() {}\nbin/data.bin:needle one\nbuild/out.txt:needle build\n"
       "ignored.txt:needle ignored\n"
       "sizes/exact.txt:needle 1K\nsizes/over.txt:needle 1K+1\nsub/c.txt:needle sub\n"
       "sub/deep/F.RS:needle upper\nsub/deep/e.rs:needle deep\nsub/x.log:needle log\n"},
      {{"needle", "-u", "--ignore"}, visible},
      {{"needle", "-uu", "sub"},
       "sub/c.txt:needle sub\nsub/deep/F.RS:needle upper\nsub/deep/e.rs:needle deep\nsub/x.log:needle log\n"},
      {{"needle", "-uu", "--no-hidden", "sub"},
       "sub/c.txt:needle sub\nsub/deep/F.RS:needle upper\nsub/deep/e.rs:needle deep\nsub/x.log:needle log\n"},
      // Binary data: a walked file stops at its first NUL byte, without -uuu.
      {{"needle", "-u", "bin"}, "bin/data.bin:needle one\n"},
      {{"needle", "-uuu", "bin"}, "bin/data.bin:needle one\nbin/data.bin:needle two\n"},
      {{"needle", "bin/data.bin"}, "needle one\nneedle two\n"},
      {{"needle", "--max-depth", "1"}, "a.txt:alpha needle\nb.rs:fn needle() {}\n"},
      {{"needle", "--max-depth", "0", "sub"}, "", 1},
      {{"nothing-like-this"}, "", 1},
  });
}

TEST_P(RgDir, GlobsWhitelistNegateAndCase) {
  // This file lies in the tree that some cases walk, but it does not contain "needle" and so adds
  // no output. Its *.rs rule is case-sensitive, which is why sub/deep/F.RS survives it.
  dir_.write("sub-ignore", "c.txt\n*.rs\n");
  // Later globs override earlier ones: "*.{rs,md}" keeps b.rs, e.rs and d.md, then "!e.rs" drops
  // e.rs, and d.md has no match, which leaves b.rs. A glob that does not parse fails the directory
  // root alone; a.txt, named explicitly, is still searched and the exit code is 2.
  check_sorted({
      // One extension kept, every directory still entered.
      {{"needle", "-g", "*.rs"}, "b.rs:fn needle() {}\nsub/deep/e.rs:needle deep\n"},
      {{"needle", "-g", "*.RS"}, "sub/deep/F.RS:needle upper\n"},
      {{"needle", "--iglob", "*.RS"}, "b.rs:fn needle() {}\nsub/deep/F.RS:needle upper\nsub/deep/e.rs:needle deep\n"},
      {{"needle", "--glob-case-insensitive", "-g", "*.rs"},
       "b.rs:fn needle() {}\nsub/deep/F.RS:needle upper\nsub/deep/e.rs:needle deep\n"},
      {{"needle", "-g", "*.{rs,md}", "-g", "!e.rs"}, "b.rs:fn needle() {}\n"},
      // A negated directory takes its subtree; with only negations the rest stays.
      {{"needle", "-g", "!sub"},
       "a.txt:alpha needle\nb.rs:fn needle() {}\nbin/data.bin:needle one\nsizes/exact.txt:needle 1K\n"
       "sizes/over.txt:needle 1K+1\n"},
      {{"needle", "-g", "!sub/deep/", "sub"}, "sub/c.txt:needle sub\n"},
      // Anchored globs are rooted at the working directory.
      {{"needle", "-g", "sub/*.txt", "sub"}, "sub/c.txt:needle sub\n"},
      // A whitelisted file beats explicit ignore files and type filters.
      {{"needle", "--ignore-file", "sub-ignore", "sub"}, "sub/deep/F.RS:needle upper\n"},
      {{"needle", "-g", "*.txt", "-g", "*.rs", "--ignore-file", "sub-ignore", "sub"},
       "sub/c.txt:needle sub\nsub/deep/e.rs:needle deep\n"},
      {{"needle", "-g", "*.rs", "-T", "rust"}, "b.rs:fn needle() {}\nsub/deep/e.rs:needle deep\n"},
      {{"needle", "-g", "a{", "a.txt", "sub"},
       "a.txt:alpha needle\n",
       2,
       "rg: --glob \"a{\": error parsing glob 'a{': unclosed alternate group; missing '}' (maybe escape '{' with "
       "'[{]'?)\n"},
  });
}

TEST_P(RgDir, IgnoreFilesTypesAndSizes) {
  // The *.md rule hides sub/d.md, the one file under sub that contains "match", so the search for
  // that word ends with code 1.
  dir_.write("extra-ignore", "*.md\nc.txt\n");
  // A bad filter is reported once for each directory root, hence two messages for "." and "sub".
  // The size limit is inclusive: the 1025 bytes of over.txt pass a limit of 1025 but not one of
  // 1024. 17179869184G is 2^34 times 2^30, or 2^64, one more than 64 bits can hold, and must act
  // as no limit instead of wrapping round to zero.
  check_sorted({
      {{"needle", "--ignore-file", "extra-ignore", "sub"}, "sub/deep/F.RS:needle upper\nsub/deep/e.rs:needle deep\n"},
      {{"match", "--ignore-file", "extra-ignore", "sub"}, "", 1},
      {{"needle", "--ignore-file", "missing-ignore", "a.txt", "."},
       "a.txt:alpha needle\n",
       2,
       "rg: missing-ignore: No such file or directory (os error 2)\n"},
      {{"needle", "-t", "rust"}, "b.rs:fn needle() {}\nsub/deep/e.rs:needle deep\n"},
      {{"needle", "-t", "rust", "-t", "markdown", "sub"}, "sub/deep/e.rs:needle deep\n"},
      {{"needle", "-T", "txt", "sub"}, "sub/deep/F.RS:needle upper\nsub/deep/e.rs:needle deep\n"},
      {{"needle", "--type-add", "upper:*.RS", "-t", "upper"}, "sub/deep/F.RS:needle upper\n"},
      {{"needle", "--type-clear", "rust", "--type-add", "rust:*.RS", "-t", "rust"}, "sub/deep/F.RS:needle upper\n"},
      // An unknown type fails every directory root; explicit files are still searched.
      {{"needle", "-t", "klingon", "a.txt", ".", "sub"},
       "a.txt:alpha needle\n",
       2,
       "rg: unrecognized file type: klingon\nrg: unrecognized file type: klingon\n"},
      {{"needle", "--type-add", "bad", "-t", "rust", "."},
       "",
       2,
       "rg: --type-add \"bad\": invalid definition: expected 'name:glob' or 'name:include:other,types'\n"},
      {{"needle", "--max-filesize", "1K", "sizes"}, "sizes/exact.txt:needle 1K\n"},
      {{"needle", "--max-filesize", "1024", "sizes"}, "sizes/exact.txt:needle 1K\n"},
      {{"needle", "--max-filesize", "1025", "sizes"}, "sizes/exact.txt:needle 1K\nsizes/over.txt:needle 1K+1\n"},
      {{"needle", "--max-filesize", "17179869184G", "sizes"},
       "sizes/exact.txt:needle 1K\nsizes/over.txt:needle 1K+1\n"},
      {{"needle", "--max-filesize", "0", "sizes"}, "", 1},
      // The limit applies to whitelisted files too, never to explicit ones.
      {{"needle", "--max-filesize", "1K", "-g", "over.txt", "sizes", "sizes/over.txt"}, "sizes/over.txt:needle 1K+1\n"},
      {{"needle", "--max-filesize", "10x", "sizes/exact.txt", "sizes", "sub"},
       "sizes/exact.txt:needle 1K\n",
       2,
       "rg: invalid size \"10x\": invalid digit found in string\n"
       "rg: invalid size \"10x\": invalid digit found in string\n"},
  });
}

TEST_P(RgDir, SymbolicLinks) {
  fs::create_directory_symlink(dir_ / "sub/deep", dir_ / "linked-dir");
  fs::create_symlink(dir_ / "a.txt", dir_ / "linked.txt");
  // Without -L both links are skipped, although linked.txt lies within depth 1. With -L the files
  // in linked-dir are at depth 2, just inside the limit, and their paths go through the link's
  // name and not its target's.
  check_sorted({
      {{"needle", "--max-depth", "1"}, "a.txt:alpha needle\nb.rs:fn needle() {}\n"},
      {{"needle", "-L", "--max-depth", "2", "-g", "!sub", "-g", "!sizes"},
       "a.txt:alpha needle\nb.rs:fn needle() {}\nbin/data.bin:needle one\nlinked-dir/F.RS:needle upper\n"
       "linked-dir/e.rs:needle deep\n"
       "linked.txt:alpha needle\n"},
      // A root named on the command line is entered through its link.
      {{"needle", "linked-dir"}, "linked-dir/F.RS:needle upper\nlinked-dir/e.rs:needle deep\n"},
  });
}

TEST_P(RgDir, LinkLoopsAreReportedAndTheWalkGoesOn) {
  // The link leads back to its own ancestor, so a walk that followed it blindly would go on
  // through sub/deep/loop/deep/loop without end.
  fs::create_directory_symlink(dir_ / "sub", dir_ / "sub/deep/loop");
  const RgResult r = rg({"--sort", "path", "-L", "needle", "sub"});
  // The loop sets the exit code to 2 even though matches were found and printed.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "sub/c.txt:needle sub\nsub/deep/F.RS:needle upper\nsub/deep/e.rs:needle deep\n");
  EXPECT_EQ(r.err, "rg: sub/deep/loop: filesystem loop detected\n");
  // --no-messages silences the text of the error but leaves the exit code at 2.
  const RgResult quiet = rg({"--sort", "path", "-L", "--no-messages", "needle", "sub"});
  EXPECT_EQ(quiet.code, 2);
  EXPECT_EQ(quiet.err, "");
}

TEST_P(RgDir, FileNamesFollowTheModes) {
  // With -c a file without matches is still listed, with a count of 0. With -l -0 each name is
  // followed by a NUL and then a newline: 13 + 2 bytes, twice, makes 30. Under -q only the exit
  // code tells whether something matched.
  check_sorted({
      {{"-l", "needle", "sub"}, "sub/c.txt\nsub/deep/F.RS\nsub/deep/e.rs\n"},
      {{"--files-without-match", "needle", "sub"}, "sub/d.md\n"},
      {{"-c", "needle", "sub"}, "sub/c.txt:1\nsub/d.md:0\nsub/deep/F.RS:1\nsub/deep/e.rs:1\n"},
      {{"-I", "-n", "needle", "sub"}, "1:needle sub\n1:needle upper\n1:needle deep\n"},
      {{"-l", "-0", "needle", "sub/deep"}, std::string("sub/deep/F.RS\0\nsub/deep/e.rs\0\n", 30)},
      {{"-q", "needle", "."}, "", 0},
      {{"-q", "nothing-like-this", "."}, "", 1},
  });
}

TEST_P(RgDir, DescendingPathOrder) {
  // The order is the exact reverse of the ascending one, so e.rs comes before F.RS. Globs and type
  // errors must work the same in this order, which is why they are repeated here.
  check_sorted({
      {{"needle", "--sortr", "path", "sub"},
       "sub/deep/e.rs:needle deep\nsub/deep/F.RS:needle upper\nsub/c.txt:needle sub\n"},
      {{"needle", "--sortr", "path", "-g", "!deep", "sub"}, "sub/c.txt:needle sub\n"},
      {{"needle", "--sortr", "path", "-t", "klingon", "sub"}, "", 2, "rg: unrecognized file type: klingon\n"},
  });
}

TEST_P(RgDir, FilesListing) {
  // With --files the positional arguments are roots, not a pattern. Sorting works within a root
  // and the roots keep their given order, so ./a.txt follows the files of sub. Here -0 puts a NUL
  // in place of the newline: 13 + 1 bytes, twice, makes 28. A listing without files gives code 1,
  // and a missing root is reported even under --no-messages.
  check_sorted({
      {{"--files"},
       "a.txt\nb.rs\nbin/data.bin\nsizes/exact.txt\nsizes/over.txt\nsub/c.txt\nsub/d.md\nsub/deep/F.RS\nsub/deep/"
       "e.rs\n"},
      {{"--files", "sub", "./a.txt"}, "sub/c.txt\nsub/d.md\nsub/deep/F.RS\nsub/deep/e.rs\n./a.txt\n"},
      {{"--files", "-0", "sub/deep"}, std::string("sub/deep/F.RS\0sub/deep/e.rs\0", 28)},
      {{"--files", "--sortr", "path", "sub"}, "sub/deep/e.rs\nsub/deep/F.RS\nsub/d.md\nsub/c.txt\n"},
      {{"--files", "-g", "!deep", "-g", "!*.md", "sub"}, "sub/c.txt\n"},
      {{"--files", "-g", "*.rs"}, "b.rs\nsub/deep/e.rs\n"},
      {{"--files", "-t", "markdown", "--hidden", "--no-ignore"}, "sub/d.md\n"},
      {{"--files", "--max-filesize", "1K", "sizes"}, "sizes/exact.txt\n"},
      {{"--files", "-g", "*.none"}, "", 1},
      {{"--files", "missing", "a.txt"}, "a.txt\n", 2, "rg: missing: No such file or directory (os error 2)\n"},
      {{"--files", "--no-messages", "missing"}, "", 2, "rg: missing: No such file or directory (os error 2)\n"},
      {{"--files", "-t", "klingon", "sub"}, "", 2, "rg: unrecognized file type: klingon\n"},
  });
}

TEST_P(RgDir, TypeList) {
  RgResult r = rg({"--type-list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The newlines on both sides make the search match a whole line, so a longer list of globs for
  // the same type would not pass.
  EXPECT_NE(r.out.find("\nrust: *.rs\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nc: *.c, *.h\n"), std::string::npos);
  EXPECT_TRUE(r.out.starts_with("ada: *.adb, *.ads\n")) << r.out.substr(0, 40);

  // An include copies the globs of the named types in the order given, and it sees the redefined
  // rust: *.rust comes first, then *.c and *.h. The new type is listed before ada, in name order.
  r = rg({"--type-list", "--type-clear", "rust", "--type-add", "rust:*.rust", "--type-add", "aaa:include:rust,c"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("aaa: *.rust, *.c, *.h\nada: ")) << r.out.substr(0, 40);
  EXPECT_NE(r.out.find("\nrust: *.rust\n"), std::string::npos);

  // A bad definition stops the command before it prints any part of the list.
  r = rg({"--type-list", "--type-add", "nope:include:zzz"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rg: --type-add \"nope:include:zzz\": unrecognized file type: zzz\n");
}

// sub/d.md is searched but has no match, so it shows only in the totals: 4 searches, 3 of them
// with a match. sub/x.log is ignored and is not counted.
TEST_P(RgDir, JsonSummaryCountsFilesWithoutMatches) {
  const RgResult r = rg({"--json", "--sort", "path", "needle", "sub"});
  ASSERT_EQ(r.code, 0);
  const std::string out = testing::zero_times(r.out);
  EXPECT_NE(out.find(R"({"type":"begin","data":{"path":{"text":"sub/c.txt"}}})"), std::string::npos) << out;
  EXPECT_EQ(out.find("sub/d.md"), std::string::npos);  // no messages for a file without matches
  EXPECT_NE(out.find(R"("matched_lines":3,"matches":3,"searches":4,"searches_with_match":3}},"type":"summary"})"),
            std::string::npos)
      << out;
}

// Each test body above runs twice, with 1 and with 4 as GetParam(). Without an instantiation none
// of them would run.
INSTANTIATE_TEST_SUITE_P(Threads, RgDir, ::testing::Values(1, 4));

// Files compressed by the real programs.
class RgCompressed : public ::testing::Test {
 protected:
  // Feeds the text to the program in args.front() on standard input and stores what it prints as
  // z/<name>. args must not be empty. The assertions return from this helper only, so a calling
  // test carries on after a failure. plain.txt is rewritten by each call and ends up with the text
  // of the last one.
  void compress(const std::string& name, std::vector<std::string> args) {
    dir_.write("plain.txt", "first line\nneedle in " + name + "\nlast line\n");
    process::Command cmd(args.front(), {args.begin() + 1, args.end()});
    cmd.stdin_data = testing_text(name);
    auto out = process::run(cmd);
    ASSERT_TRUE(out) << name;
    ASSERT_TRUE(out->status.success()) << name << ": " << out->stderr_text;
    ravlin::testing::write_file(dir_ / ("z/" + name), out->stdout_text);
  }
  static std::string testing_text(const std::string& name) { return "first line\nneedle in " + name + "\nlast line\n"; }

  // A single thread is the default because most of these tests search one file; the walk over all
  // formats asks for more.
  RgResult rg(std::vector<std::string> args, std::size_t threads = 1) {
    RgInvocation how;
    how.cwd = dir_.path();
    how.threads = threads;
    return run_rg(args, std::move(how));
  }

  ravlin::testing::TempDir dir_{"rg-zip"};
};

TEST_F(RgCompressed, EachFormatThroughItsDecompressor) {
  // The name's extension is all that tells the formats apart. t.tgz holds bare gzip data without
  // an archive inside, so it is only decompressed. The programs must be installed, since a missing
  // one fails the test and does not skip it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> formats = {
      {"t.gz", {"gzip", "-c"}},   {"t.tgz", {"gzip", "-c"}},       {"t.bz2", {"bzip2", "-c"}},
      {"t.xz", {"xz", "-c"}},     {"t.lzma", {"lzma", "-c"}},      {"t.lz4", {"lz4", "-c"}},
      {"t.br", {"brotli", "-c"}}, {"t.zst", {"zstd", "-q", "-c"}}, {"t.Z", {"compress", "-f", "-c"}},
  };
  std::string want;
  for (const auto& [name, cmd] : formats) compress(name, cmd);
  for (const auto& [name, cmd] : formats) {
    const RgResult one = rg({"-z", "needle", "z/" + name});
    EXPECT_EQ(one.out, "needle in " + name + "\n") << name << one.err;
    EXPECT_EQ(one.code, 0) << name;
  }
  // The pattern is on the second of three lines, hence ":2:" throughout, and t.Z sorts first
  // because upper-case letters come before lower-case ones.
  RgResult all = rg({"-z", "--sort", "path", "-n", "needle", "z"}, 4);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.out,
            "z/t.Z:2:needle in t.Z\nz/t.br:2:needle in t.br\nz/t.bz2:2:needle in t.bz2\nz/t.gz:2:needle in t.gz\n"
            "z/t.lz4:2:needle in t.lz4\nz/t.lzma:2:needle in t.lzma\nz/t.tgz:2:needle in t.tgz\n"
            "z/t.xz:2:needle in t.xz\nz/t.zst:2:needle in t.zst\n");
  // Without -z (or with --no-search-zip) the compressed bytes are searched as they are.
  EXPECT_EQ(rg({"needle", "z"}).code, 1);
  // The later switch wins, so --no-search-zip undoes the -z before it.
  EXPECT_EQ(rg({"-z", "--no-search-zip", "needle", "z"}).code, 1);
  // "line" occurs in the first and last lines but not in the middle one, so both files count 2.
  // Compressed and plain files can be mixed in one run.
  EXPECT_EQ(rg({"-z", "-c", "line", "z/t.gz", "plain.txt"}).out, "z/t.gz:2\nplain.txt:2\n");
}

TEST_F(RgCompressed, AFailingDecompressorIsTheFilesError) {
  dir_.write("bad.gz", "this is not gzip data\n");
  const RgResult r = rg({"-z", "needle", "bad.gz"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // Only the start of the message, with the file and the program, and one phrase are checked,
  // because the rest is gzip's own wording.
  EXPECT_TRUE(r.err.starts_with("rg: bad.gz: gzip: ")) << r.err;
  EXPECT_NE(r.err.find("not in gzip format"), std::string::npos) << r.err;
  EXPECT_EQ(rg({"-z", "--no-messages", "needle", "bad.gz"}).err, "");
}

// A tree of many files whose every file prints many lines, so output reaches
// the command's standard output while the search is still going.
void make_wide_tree(const fs::path& root, int dirs, int files_per_dir, int lines_per_file) {
  // The files all share one body, so the expected number of matching lines is simply dirs *
  // files_per_dir * lines_per_file.
  std::string body;
  for (int l = 0; l < lines_per_file; ++l) body += fmt::format("line {} needle\n", l);
  for (int d = 0; d < dirs; ++d) {
    for (int f = 0; f < files_per_dir; ++f) {
      ravlin::testing::write_file(root / fmt::format("d{:03}/f{:03}.txt", d, f), body);
    }
  }
}

TEST(RgParallel, SameOutputOnOneThreadAndOnMany) {
  ravlin::testing::TempDir dir("rg-par");
  // Files of varied sizes, some without matches, some binary.
  for (int i = 0; i < 400; ++i) {
    std::string body;
    for (int l = 0; l < (i * 37) % 200; ++l) body += (l % 7 == i % 7) ? fmt::format("needle {} {}\n", i, l) : "hay\n";
    // Eight files (3, 53, up to 353) get a NUL followed by one more needle. The length of 18
    // counts the leading NUL, which would otherwise leave the string empty.
    if (i % 50 == 3) body += std::string("\0needle after nul\n", 18);
    // The remainders by 5 and by 3 spread the files over 15 directories.
    ravlin::testing::write_file(dir / fmt::format("t{}/u{}/f{}.txt", i % 5, i % 3, i), body);
  }
  const std::vector<std::vector<std::string>> searches = {
      {"--sort", "path", "-n", "needle"},         {"--sort", "path", "-c", "needle"},
      {"--sort", "path", "--json", "needle"},     {"--sortr", "path", "-b", "needle"},
      {"--sort", "path", "-l", "needle"},         {"--sort", "path", "-q", "needle"},
      {"--sort", "path", "-A1", "-m2", "needle"},
  };
  for (const auto& args : searches) {
    RgInvocation one;
    one.cwd = dir.path();
    // The run with the default single thread is the reference for the runs with 2 and 8. run_rg
    // consumes its invocation, so each run needs a new one.
    const RgResult a = run_rg(args, std::move(one));
    for (std::size_t threads : {2u, 8u}) {
      RgInvocation many;
      many.cwd = dir.path();
      many.threads = threads;
      const RgResult b = run_rg(args, std::move(many));
      EXPECT_EQ(testing::zero_times(b.out), testing::zero_times(a.out)) << joined(args) << threads;
      EXPECT_EQ(b.code, a.code) << joined(args);
      EXPECT_EQ(b.err, a.err) << joined(args);
    }
  }
  // The unsorted walk gives the same lines, in the walker's order either way.
  RgInvocation one;
  one.cwd = dir.path();
  RgInvocation many;
  many.cwd = dir.path();
  many.threads = 8;
  // Only the lines and how often they occur are compared here, not their order.
  EXPECT_EQ(sorted_lines(run_rg({"needle"}, std::move(many)).out),
            sorted_lines(run_rg({"needle"}, std::move(one)).out));
}

// Standard output that, on its first write, has another thread request the
// run's stop and waits until it is requested.
class CancelOnFirstWrite final : public ctx::OutputStream {
 public:
  // The string is shared because the stream itself is moved into the run, while the test still has
  // to read what was written.
  CancelOnFirstWrite(std::stop_source stop, std::shared_ptr<std::string> seen)
      : stop_(std::move(stop)), seen_(std::move(seen)) {}
  Result<std::size_t> write(std::string_view bytes) override {
    if (!fired_) {
      fired_ = true;
      // Joining the thread before going on guarantees that the stop has been requested when the
      // first write returns, so the test does not depend on timing. The copied stop_source refers
      // to the same stop state.
      std::thread([stop = stop_]() mutable { stop.request_stop(); }).join();
    }
    seen_->append(bytes);
    return bytes.size();
  }
  Result<void> flush() override { return {}; }

 private:
  std::stop_source stop_;
  std::shared_ptr<std::string> seen_;
  bool fired_ = false;
};

class RgCancel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RgCancel, ACancelFromAnotherThreadEndsTheRunSilently) {
  ravlin::testing::TempDir dir("rg-cancel");
  make_wide_tree(dir.path(), 20, 50, 40);  // 1000 files of 40 matching lines
  const std::size_t total_lines = 1000 * 40;
  // The three searches cover an unsorted walk, a sorted one and a run with two roots, where the
  // stop must also keep the second root from being searched in full.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"needle"}, {"--sortr", "path", "needle"}, {"needle", ".", "."}}) {
    RgInvocation how;
    how.cwd = dir.path();
    how.threads = GetParam();
    std::stop_source stop;
    how.cancel = stop.get_token();
    auto seen = std::make_shared<std::string>();
    how.stdout_stream = std::make_unique<CancelOnFirstWrite>(stop, seen);
    const RgResult r = run_rg(args, std::move(how));
    EXPECT_EQ(r.code, 2) << joined(args);
    EXPECT_EQ(r.err, "") << joined(args);
    const auto lines = static_cast<std::size_t>(std::count(seen->begin(), seen->end(), '\n'));
    // At least the write that triggered the stop must have arrived. The upper bound of 20000
    // lines, or 500 files, leaves room for searches already under way but fails if the stop goes
    // unnoticed.
    EXPECT_GT(lines, 0u) << joined(args);
    EXPECT_LT(lines, total_lines / 2) << joined(args);
    // Every file has 40 matching lines, so a remainder would mean that a file's output was cut off
    // in the middle.
    EXPECT_EQ(lines % 40, 0u) << "a file being searched is finished first";
  }

  // Cancelled before the start: nothing is searched below a directory.
  RgInvocation how;
  how.cwd = dir.path();
  how.threads = GetParam();
  std::stop_source stopped;
  // A requested stop cannot be withdrawn, so the same source serves both the search and the
  // listing below.
  stopped.request_stop();
  how.cancel = stopped.get_token();
  const RgResult r = run_rg({"needle"}, std::move(how));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  RgInvocation listing;
  listing.cwd = dir.path();
  listing.cancel = stopped.get_token();
  // The listing mode has to notice the stop as well, even for directories named on the command
  // line.
  const RgResult files = run_rg({"--files", "d000", "d001"}, std::move(listing));
  EXPECT_EQ(files.code, 2);
  EXPECT_EQ(files.err, "");
  EXPECT_EQ(files.out, "");
}

INSTANTIATE_TEST_SUITE_P(Threads, RgCancel, ::testing::Values(1, 4));

}  // namespace
}  // namespace ravlin::tovik::grep
