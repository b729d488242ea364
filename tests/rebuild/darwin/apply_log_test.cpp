/*
 * Checks the log an apply writes, from its folder and name to its exact text, and the reading of
 * the newest log's last lines. Writing starts at get_log_dir, goes on to ApplyLog::create with a
 * start time, and ends with the lines and a closing block that read_back returns. The tail tests
 * work from the other side: they place files in the same folder by hand and set their modification
 * times, because the time and not the name decides which is newest. Times are built in the local
 * zone, as the log shows them, so the expected names do not depend on where the tests run.
 */
#include "rebuild/darwin/apply_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace ravlin::rebuild::darwin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The instant the machine's local time zone shows as this date and time.
std::chrono::system_clock::time_point local(int year, int month, int day, int hour, int minute, int second) {
  // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date. A
  // fixed 0 could shift summer times by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// An application whose home is a temporary folder. dir() computes the expected log folder without
// get_log_dir, so the two can be compared.
struct Home {
  TempDir tmp{"ravlin-apply-log"};
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp / "home")});
  ~Home() { app.shutdown(); }
  fs::path dir() const { return platform::logs_dir(platform::UserFolders::under(tmp / "home")) / "ravlin"; }
};

void set_mtime(const fs::path& path, std::time_t secs) {
  // The first entry is the access time and the second the modification time. Setting whole seconds
  // by hand avoids waiting between writes and makes exact ties possible.
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ApplyLog, LayoutOfASuccessfulApply) {
  Home h;
  auto dir = get_log_dir(h.app);
  ASSERT_TRUE(dir.has_value()) << dir.error().full_message();
  EXPECT_EQ(*dir, h.dir());
  // Only the owner may enter the folder or read the log, which holds paths and build output.
  EXPECT_EQ(testing::file_mode(*dir), 0700);

  // Single digits in every field after the year show that the name and the header pad with zeros.
  const auto started = local(2026, 3, 4, 5, 6, 7);
  auto log = ApplyLog::create(*dir, started);
  ASSERT_TRUE(log.has_value()) << log.error().full_message();
  const fs::path path = (*log)->path();
  EXPECT_EQ(path, *dir / "darwin-rebuild_2026-03-04_05-06-07.log");
  EXPECT_EQ(testing::file_mode(path), 0600);

  (*log)->write_header(started, "/Users/me/nix config", "my \"mac\"");
  (*log)->write_line("Starting nix build (as user)...");
  (*log)->write_line("building '/nix/store/abc-darwin-system.drv'...");
  (*log)->write_line("Activating configuration...");
  (*log)->write_footer(0, local(2026, 3, 4, 5, 7, 59));

  const std::string quoted = "\"" + path.string() + "\"";
  // The host name's quotes are written as they are, and only the log path is quoted. The start
  // time comes from the caller, as does the end time in the footer, so the whole text is
  // predictable.
  EXPECT_EQ(testing::read_file(path),
            "=== darwin-rebuild started at 2026-03-04 05:06:07 ===\n"
            "Config dir: /Users/me/nix config\n"
            "Host attr: my \"mac\"\n"
            "Log file: " +
                quoted +
                "\n"
                "\n"
                "Starting nix build (as user)...\n"
                "building '/nix/store/abc-darwin-system.drv'...\n"
                "Activating configuration...\n"
                "\n"
                "=== darwin-rebuild completed ===\n"
                "Exit code: 0\n"
                "Success: true\n"
                "Finished at: 2026-03-04 05:07:59\n"
                "Log saved to: " +
                quoted + "\n");
  // The log is still open here, so this also shows that the lines have reached the file without it
  // being closed.
  EXPECT_EQ((*log)->read_back(), testing::read_file(path));
}

TEST(ApplyLog, BuildFailureBlockEndsTheFile) {
  TempDir tmp;
  auto log = ApplyLog::create(tmp.path(), local(2026, 1, 2, 3, 4, 5));
  ASSERT_TRUE(log.has_value());
  (*log)->write_line("Build failed (exit code 101)");
  (*log)->write_build_failed(101);
  // The failure block brings its own blank line before the heading, so the caller must not add
  // one.
  EXPECT_EQ((*log)->read_back(), "Build failed (exit code 101)\n\n=== nix build FAILED ===\nExit code: 101\n");
}

TEST(ApplyLog, QuotedPathEscapesQuotesAndBackslashes) {
  EXPECT_EQ(quoted_path("/a/b c.log"), "\"/a/b c.log\"");
  // The newline in the path becomes a backslash and an n, which keeps the quoted path on one line
  // of the log.
  EXPECT_EQ(quoted_path("/a\"q\\b\n.log"), "\"/a\\\"q\\\\b\\n.log\"");
}

TEST(ApplyLog, ASecondApplyOfTheSameSecondKeepsTheFirstLog) {
  TempDir tmp;
  const auto started = local(2026, 12, 18, 4, 0, 0);
  auto first = ApplyLog::create(tmp.path(), started);
  ASSERT_TRUE(first.has_value());
  (*first)->write_line("first");
  // All three logs stay open under the same start time. The second gets the suffix -1 and the
  // third -2, so the number counts up until a free name is found.
  auto second = ApplyLog::create(tmp.path(), started);
  auto third = ApplyLog::create(tmp.path(), started);
  ASSERT_TRUE(second.has_value() && third.has_value());
  (*second)->write_line("second");
  EXPECT_EQ((*first)->path().filename(), "darwin-rebuild_2026-12-18_04-00-00.log");
  EXPECT_EQ((*second)->path().filename(), "darwin-rebuild_2026-12-18_04-00-00-1.log");
  EXPECT_EQ((*third)->path().filename(), "darwin-rebuild_2026-12-18_04-00-00-2.log");
  // The first log keeps its text, which shows that creating the second neither truncated nor
  // reopened it.
  EXPECT_EQ(testing::read_file((*first)->path()), "first\n");
  EXPECT_EQ(testing::read_file((*second)->path()), "second\n");
}

TEST(ApplyLog, CreateFailsWhereNoFileCanBeMade) {
  TempDir tmp;
  tmp.write("not-a-folder", "x");
  // A plain file stands where the folder should be, so opening a path below it fails with "not a
  // directory", which is error 20.
  auto log = ApplyLog::create(tmp / "not-a-folder", local(2026, 1, 1, 0, 0, 0));
  ASSERT_FALSE(log.has_value());
  EXPECT_NE(log.error().message().find("(os error 20)"), std::string::npos) << log.error().message();

  // Here the folders themselves are an error. The caller gets the fixed text "HOME not set" and
  // not the reason "no home" given to the application.
  auto app = platform::AppHandle::create({.folders = Result<platform::UserFolders>(fail("no home"))});
  auto dir = get_log_dir(app);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "HOME not set");
  app.shutdown();
}

TEST(ApplyLog, LinesOfThreeWritersStayWhole) {
  TempDir tmp;
  auto log = ApplyLog::create(tmp.path(), local(2026, 1, 1, 0, 0, 0));
  ASSERT_TRUE(log.has_value());
  constexpr int kLines = 2000;
  // Each line is a little over 3000 characters, and 6000 of them make about 18 MB, which gives the
  // writers many chances to cut into each other's lines.
  const std::string long_text(3000, 'x');
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) (*log)->write_line(fmt::format("{}:{}:{}", w, i, long_text));
    });
  // Destroying the jthreads joins them, so all lines are written before the file is read.
  writers.clear();
  const std::string text = (*log)->read_back();
  // The next line number expected from each writer. The writers may interleave in any way, but the
  // lines of one writer must stay in order.
  std::vector<int> next(3, 0);
  std::size_t pos = 0;
  int count = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    // The writer's number is the first character of the line. The comparison that follows rebuilds
    // the whole line, so a lost, repeated or mixed line fails at once.
    const int w = line[0] - '0';
    ASSERT_EQ(line, fmt::format("{}:{}:{}", w, next[w], long_text));
    ++next[w];
    ++count;
    pos = end + 1;
  }
  EXPECT_EQ(count, 3 * kLines);
}

TEST(LatestLogTail, NewestLogsLastLines) {
  Home h;
  const fs::path dir = h.dir();
  std::string lines150;
  for (int i = 1; i <= 150; ++i) lines150 += fmt::format("line {}\n", i);
  testing::write_file(dir / "darwin-rebuild_2026-01-01_00-00-00.log", "old\n");
  testing::write_file(dir / "darwin-rebuild_2026-01-02_00-00-00.log", lines150);
  // The times are far in the past and set explicitly, so the order does not depend on how fast the
  // files were written.
  set_mtime(dir / "darwin-rebuild_2026-01-01_00-00-00.log", 1'000'000);
  set_mtime(dir / "darwin-rebuild_2026-01-02_00-00-00.log", 2'000'000);
  // Newer, but not apply logs by name.
  testing::write_file(dir / "darwin-rebuild_x.txt", "no\n");
  testing::write_file(dir / "other_2026.log", "no\n");
  set_mtime(dir / "darwin-rebuild_x.txt", 3'000'000);
  set_mtime(dir / "other_2026.log", 3'000'000);

  auto whole = read_latest_rebuild_log_tail(h.app, 200);
  ASSERT_TRUE(whole.has_value());
  // Asking for 200 lines of a log with 150 gives all of them. The lines are joined by newlines, so
  // the one at the very end is missing.
  EXPECT_EQ(*whole, lines150.substr(0, lines150.size() - 1));

  auto tail = read_latest_rebuild_log_tail(h.app, 3);
  EXPECT_EQ(tail, std::optional<std::string>("line 148\nline 149\nline 150"));

  // Line endings: "\r\n" counts as one, a last line without an ending counts.
  testing::write_file(dir / "darwin-rebuild_2026-01-03_00-00-00.log", "a\r\nb\n\nc");
  // Later than the 150-line log, so this file becomes the newest and the others can stay in place.
  set_mtime(dir / "darwin-rebuild_2026-01-03_00-00-00.log", 2'500'000);
  EXPECT_EQ(read_latest_rebuild_log_tail(h.app, 200), std::optional<std::string>("a\nb\n\nc"));
  // The file has four lines: a, b, an empty one and c. The last two, joined, are a newline and c,
  // so an empty line counts towards the limit.
  EXPECT_EQ(read_latest_rebuild_log_tail(h.app, 2), std::optional<std::string>("\nc"));

  // A newest log that is not UTF-8 answers nothing, though older ones read.
  testing::write_file(dir / "darwin-rebuild_2026-01-04_00-00-00.log", "bad \xff\n");
  set_mtime(dir / "darwin-rebuild_2026-01-04_00-00-00.log", 2'600'000);
  // The answer must not fall back to an older log, as that would show the output of a different
  // apply.
  EXPECT_EQ(read_latest_rebuild_log_tail(h.app, 200), std::nullopt);
}

TEST(LatestLogTail, EqualTimesKeepTheFirstListed) {
  Home h;
  const fs::path dir = h.dir();
  // Each file holds its own name, so the tail tells which one was chosen.
  for (const char* name : {"darwin-rebuild_a.log", "darwin-rebuild_b.log", "darwin-rebuild_c.log"}) {
    testing::write_file(dir / name, std::string(name) + "\n");
    set_mtime(dir / name, 1'000'000);
  }
  // The order of a directory listing is not specified, so the test asks the file system which
  // entry comes first instead of assuming the alphabet. With equal times a later entry must not
  // replace an earlier one.
  std::string first_listed;
  for (const auto& entry : fs::directory_iterator(dir)) {
    first_listed = entry.path().filename().string();
    break;
  }
  EXPECT_EQ(read_latest_rebuild_log_tail(h.app, 10), std::optional<std::string>(first_listed));
}

TEST(LatestLogTail, NothingWithoutLogsOrHome) {
  Home h;
  EXPECT_EQ(read_latest_rebuild_log_tail(h.app, 200), std::nullopt);
  EXPECT_TRUE(fs::is_directory(h.dir()));  // the folder is made on the way

  auto app = platform::AppHandle::create({.folders = Result<platform::UserFolders>(fail("no home"))});
  // Without a home there is no folder to look in, and the reader gets the same empty answer as for
  // a folder without logs, not an error.
  EXPECT_EQ(read_latest_rebuild_log_tail(app, 200), std::nullopt);
  app.shutdown();
}

}  // namespace
}  // namespace ravlin::rebuild::darwin
