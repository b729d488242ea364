/*
 * Checks the native directory walker against real trees, most of them built in temporary
 * directories. A test lays out files, adjusts a WalkOptions and compares the outcome either
 * through the collecting calls, whose results come back sorted, or through a visitor, which shows
 * visiting order, raw paths and reported errors. Option values carry over between the steps of a
 * test, so the order of those steps matters. The permission test walks in a forked child that has
 * given up root rights. System error texts are expected with their Linux numbers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "tovik/walker/native.hpp"
#include "walk_fixture.hpp"

namespace ravlin::tovik::walker {
namespace {

using ravlin::testing::TempDir;
using test::everything;
using test::make_tree;
using test::walk;
using test::walk_error;
using Strings = std::vector<std::string>;

TEST(NativeWalk, HiddenGitAndNodeModulesRules) {
  TempDir t;
  make_tree(t.path(), {"a.txt", ".hidden", "dir/b.txt", "dir/.git", ".git/HEAD", "node_modules/x.js",
                       "dir/node_modules/y.js", "B.txt"});
  WalkOptions o;
  // By default names with a leading dot are left out, while node_modules is listed like other
  // directories. "B.txt" comes first because 'B' (66) is below 'a' (97) in byte order.
  EXPECT_EQ(walk(t.path(), o), (Strings{"B.txt", "a.txt", "dir/", "dir/b.txt", "dir/node_modules/",
                                        "dir/node_modules/y.js", "node_modules/", "node_modules/x.js"}));
  // Hidden names must be on here: with them off, ".git" would be missing anyway and the check
  // would say nothing about skip_git_dir.
  o.hidden = true;
  o.skip_git_dir = true;
  o.skip_node_modules = true;
  // ".git" is skipped whatever its kind (the file in dir/ too).
  EXPECT_EQ(walk(t.path(), o), (Strings{".hidden", "B.txt", "a.txt", "dir/", "dir/b.txt"}));
}

TEST(NativeWalk, DepthLimitsAndTheRootEntry) {
  TempDir t;
  make_tree(t.path(), {"a", "d/b", "d/e/c"});
  WalkOptions o = everything();
  // The root is depth 0 and its direct children are depth 1, so a maximum of 0 leaves just the
  // root, and that needs include_root. Its relative path is empty, which describe turns into "/".
  o.max_depth = 0;
  EXPECT_EQ(walk(t.path(), o), Strings{});
  o.include_root = true;
  EXPECT_EQ(walk(t.path(), o), Strings{"/"});
  o.include_root = false;
  o.max_depth = 1;
  EXPECT_EQ(walk(t.path(), o), (Strings{"a", "d/"}));
  o.max_depth = kUnboundedDepth;
  // The minimum filters what is listed, not where the walk goes: "d" at depth 1 is left out but
  // still entered to reach "d/b" at depth 2.
  o.min_depth = 2;
  EXPECT_EQ(walk(t.path(), o), (Strings{"d/b", "d/e/", "d/e/c"}));
  o.min_depth = 1;
  o.include_root = true;  // only with min_depth 0
  EXPECT_EQ(walk(t.path(), o), (Strings{"a", "d/", "d/b", "d/e/", "d/e/c"}));
  // min_depth above max_depth: nothing, without touching the file system.
  o.min_depth = 3;
  o.max_depth = 2;
  // Scanning this missing root would be an error, which walk records as a test failure, so a clean
  // empty list shows that the depths are compared first.
  EXPECT_EQ(walk("/nonexistent-ravlin-root", o), Strings{});
}

TEST(NativeWalk, RootKinds) {
  TempDir t;
  make_tree(t.path(), {"file.txt"});
  WalkOptions o = everything();
  EXPECT_EQ(walk_error(t / "missing", o), "native directory scan failed for " + (t / "missing").string() +
                                              ": No such file or directory (os error 2)");

  o.include_root = true;
  // The expected list holds one entry whose text is empty: the root's relative path is "" and a
  // file gets no suffix. That differs from the empty list two lines further down.
  EXPECT_EQ(walk(t / "file.txt", o), Strings{""});  // a file root is at most itself
  o.include_root = false;
  EXPECT_EQ(walk(t / "file.txt", o), Strings{});

  // A FIFO is neither a file, a directory nor a link, so it gives no entry even when the root is
  // asked for.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  o.include_root = true;
  EXPECT_EQ(walk(t / "fifo", o), Strings{});

  test::symlink(t / "nowhere", t / "dangling");
  o.follow_links = FollowLinks::Always;
  // A link whose target does not exist is listed as the link itself, even when links are followed.
  // A link that cannot be resolved for another reason is an error, as the "self" test below shows.
  EXPECT_EQ(walk(t / "dangling", o), Strings{"@"});
}

TEST(NativeWalk, RootVisitNamesTheRootsFinalComponent) {
  TempDir t;
  make_tree(t.path(), {"proj/x"});
  WalkOptions o = everything();
  o.include_root = true;
  test::RecordingVisitor v;
  NoHeartbeat hb;
  // The trailing slash on the root is deliberate. The name must still be "proj", and joining the
  // child must give "proj/x" with one separator.
  ASSERT_TRUE(walk_tree((t / "proj/").string(), o, hb, v, nullptr));
  ASSERT_EQ(v.names.size(), 2u);
  EXPECT_EQ(v.names[0], "proj");
  EXPECT_EQ(v.depths[0], 0u);
  EXPECT_EQ(v.raw_paths[1], (t / "proj/x").string());  // no doubled "/"
  test::RecordingVisitor slash;
  // Depth 0 keeps the walk from descending into the whole machine. "/" has no final component, so
  // it serves as its own name.
  o.max_depth = 0;
  ASSERT_TRUE(walk_tree("/", o, hb, slash, nullptr));
  EXPECT_EQ(slash.names, Strings{"/"});
}

TEST(NativeWalk, LinkModesAndLoops) {
  TempDir t;
  make_tree(t.path(), {"real/f", "other/g"});
  // A relative target is resolved from the directory holding the link, here "real", so "../real"
  // leads back to that directory and "../other" to its sibling.
  test::symlink("../real", t / "real/loop");   // a link back to its own directory
  test::symlink("../other", t / "real/side");  // a link to a directory elsewhere
  test::symlink("f", t / "real/flink");        // a link to a file
  WalkOptions o = everything();
  EXPECT_EQ(walk(t / "real", o), (Strings{"f", "flink@", "loop@", "side@"}));

  o.follow_links = FollowLinks::Always;
  // A followed link takes the kind of its target: "flink" loses its "@", and "side" becomes a
  // directory with contents. "loop" leads to a directory already being walked and drops out.
  EXPECT_EQ(walk(t / "real", o), (Strings{"f", "flink", "side/", "side/g"}));

  // The loop is reported only in the reporting mode.
  test::RecordingVisitor quiet;
  NoHeartbeat hb;
  ASSERT_TRUE(walk_tree((t / "real").string(), o, hb, quiet, nullptr));
  EXPECT_TRUE(quiet.errors.empty());
  o.errors = ErrorMode::Report;
  test::RecordingVisitor loud;
  ASSERT_TRUE(walk_tree((t / "real").string(), o, hb, loud, nullptr));
  EXPECT_EQ(loud.errors, Strings{(t / "real/loop").string() + ": filesystem loop detected"});

  // Only the root is resolved through a link.
  test::symlink(t / "real", t / "rootlink");
  o.follow_links = FollowLinks::RootOnly;
  EXPECT_EQ(walk(t / "rootlink", o), (Strings{"f", "flink@", "loop@", "side@"}));
  o.follow_links = FollowLinks::Never;
  o.include_root = true;
  // The root link is not resolved here, so it is a leaf with an empty relative path, and
  // include_root is what makes it show up.
  EXPECT_EQ(walk(t / "rootlink", o), Strings{"@"});
}

TEST(NativeWalk, UnreadableLinkTargetIsAnEntryError) {
  TempDir t;
  make_tree(t.path(), {"a"});
  test::symlink("self", t / "self");  // resolving it loops
  WalkOptions o = everything();
  o.follow_links = FollowLinks::Always;
  // Without Report, one bad entry fails the whole walk, and the message names that entry rather
  // than the root.
  EXPECT_EQ(walk_error(t.path(), o), "native directory scan failed for " + (t / "self").string() +
                                         ": Too many levels of symbolic links (os error 40)");
  o.errors = ErrorMode::Report;
  test::RecordingVisitor v;
  NoHeartbeat hb;
  // With Report the same error goes to visit_directory_error and the walk carries on: "a" is
  // visited, the link is not.
  ASSERT_TRUE(walk_tree(t.path().string(), o, hb, v, nullptr));
  EXPECT_EQ(v.visited, Strings{"a"});
  EXPECT_EQ(v.errors, Strings{(t / "self").string() + ": Too many levels of symbolic links (os error 40)"});
}

TEST(NativeWalk, SameFileSystemKeepsToTheRootsDevice) {
  struct stat shm, tmp;
  TempDir t;
  // The test means something only if the two directories are on different devices, so it is
  // skipped when /dev/shm is missing or shares the temporary directory's device number.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(t.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  make_tree(t.path(), {"local"});
  test::symlink("/dev/shm", t / "shm");
  WalkOptions o = everything();
  o.follow_links = FollowLinks::Always;
  // Stopping at depth 1 lists "shm/" without its contents, which depend on what else runs on the
  // machine.
  o.max_depth = 1;
  EXPECT_EQ(walk(t.path(), o), (Strings{"local", "shm/"}));
  o.same_file_system = true;
  EXPECT_EQ(walk(t.path(), o), Strings{"local"});
}

TEST(NativeWalk, NonUtf8NamesGetReplacementCharacters) {
  // The byte that is not UTF-8 early, in the second eight bytes and last.
  const std::pair<std::string, std::string> names[] = {
      {"bad\xff"
       "name",
       "bad\xEF\xBF\xBDname"},
      {"sixteen_\xfe"
       "bytes!!",
       "sixteen_\xEF\xBF\xBD"
       "bytes!!"},
      {"longer_name\xff", "longer_name\xEF\xBF\xBD"},
  };
  for (const auto& [raw, shown] : names) {
    TempDir t;
    make_tree(t.path(), {"dir/" + raw});
    WalkOptions o = everything();
    test::RecordingVisitor v;
    NoHeartbeat hb;
    ASSERT_TRUE(walk_tree(t.path().string(), o, hb, v, nullptr));
    ASSERT_EQ(v.visited.size(), 2u);
    // The single bad byte becomes the three bytes EF BF BD (U+FFFD) in the relative path, while
    // name and path keep the original byte and so still match the file on disk.
    EXPECT_EQ(v.visited[1], "dir/" + shown);
    EXPECT_EQ(v.names[1], raw);
    EXPECT_EQ(v.raw_paths[1], (t / "dir").string() + "/" + raw);
  }
}

TEST(NativeWalk, ByNameVisitsInByteOrderAndCollectedResultsAreAlwaysSorted) {
  TempDir t;
  make_tree(t.path(), {"b", "B", "a", "c/x", "a-b"});
  WalkOptions o = everything();
  o.sort_names = NameSort::ByName;
  test::RecordingVisitor v;
  NoHeartbeat hb;
  ASSERT_TRUE(walk_tree(t.path().string(), o, hb, v, nullptr));
  // Siblings come in byte order, and a directory's contents follow it directly.
  EXPECT_EQ(v.visited, (Strings{"B", "a", "a-b", "b", "c", "c/x"}));
  // Turning sorting off affects the visiting order; the collected list is still expected in sorted
  // order.
  o.sort_names = NameSort::Unsorted;
  EXPECT_EQ(walk(t.path(), o), (Strings{"B", "a", "a-b", "b", "c/", "c/x"}));
}

TEST(NativeWalk, ContentsFirstPutsDescendantsBeforeAncestors) {
  TempDir t;
  make_tree(t.path(), {"a/c", "a-b", "b"});
  WalkOptions o = everything();
  o.contents_first = true;
  o.include_root = true;
  o.sort_names = NameSort::ByName;
  test::RecordingVisitor v;
  NoHeartbeat hb;
  ASSERT_TRUE(walk_tree(t.path().string(), o, hb, v, nullptr));
  // The root comes after everything below it, as the empty relative path at the end.
  EXPECT_EQ(v.visited, (Strings{"a/c", "a", "a-b", "b", ""}));
  EXPECT_EQ(walk(t.path(), o), (Strings{"a/c", "a/", "a-b", "b", "/"}));
  EXPECT_EQ(compare_depth_first_paths("a/c", "a"), std::strong_ordering::less);
  EXPECT_EQ(compare_depth_first_paths("", "z"), std::strong_ordering::greater);
  EXPECT_EQ(compare_depth_first_paths("a", "a-b"), std::strong_ordering::less);
  // Paths are compared by component, "a" against "a-b". Comparing whole strings would give the
  // opposite answer, since '-' (45) is below '/' (47).
  EXPECT_EQ(compare_depth_first_paths("a/c", "a-b"), std::strong_ordering::less);
}

// Counts beats and, if fail_at is set, returns an interruption on the beat with that number. The
// count is raised before the comparison, so with fail_at 2 the first beat succeeds and the second
// fails.
class CountingHeartbeat final : public Heartbeat {
 public:
  Result<void> beat() override {
    ++beats;
    if (fail_at && beats == *fail_at) return std::unexpected(ctx::interrupted());
    return {};
  }
  int beats = 0;
  std::optional<int> fail_at;
};

TEST(NativeWalk, HeartbeatRunsBeforeTheFirstNameAndEvery128Names) {
  TempDir t;
  make_tree(t.path(), {"only"});
  CountingHeartbeat one;
  ASSERT_TRUE(collect_entries_native(t.path().string(), everything(), one));
  EXPECT_EQ(one.beats, 1);

  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back(".n" + std::to_string(i));  // skipped names count too
  TempDir many;
  make_tree(many.path(), names);
  CountingHeartbeat hb;
  WalkOptions o;  // hidden names are skipped
  auto r = collect_entries_native(many.path().string(), o, hb);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->entries.empty());
  EXPECT_EQ(hb.beats, 3);  // before names 1, 129 and 257

  CountingHeartbeat stop;
  // The second beat comes before name 129, so the scan is stopped partway through the directory.
  stop.fail_at = 2;
  auto interrupted = collect_entries_native(many.path().string(), o, stop);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message(), "native directory scan interrupted: operation interrupted");
  // The interruption is the failure's kind; the heartbeat's error stays under it.
  EXPECT_TRUE(is_interrupted(interrupted.error()));
  EXPECT_EQ(ctx::io_kind(interrupted.error()), IoErrorKind::Interrupted);
  EXPECT_EQ(interrupted.error().root_cause(), "operation interrupted");
}

// A walk that cannot be made fails for its root, with the cause's kind.
TEST(NativeWalk, AFailedWalkNamesItsPathAndKeepsTheCause) {
  TempDir t;
  make_tree(t.path(), {"a"});
  WalkOptions o = everything();
  // Path order cannot be combined with contents first, so the walk fails although nothing is wrong
  // with the tree.
  o.contents_first = true;
  NoHeartbeat hb;
  test::RecordingVisitor visitor;
  auto failed = walk_tree_in_path_order(t.path().string(), o, hb, visitor);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "native directory scan failed for " + t.path().string() +
                                          ": no path order with contents first or followed links");
  // The payload tells a failed walk from an interrupted one without parsing the message, and
  // io_kind still gives the kind of the underlying cause.
  const auto* failure = failed.error().payload<WalkFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(*failure, (WalkFailure{WalkFailure::Kind::Failed, t.path().string()}));
  EXPECT_FALSE(is_interrupted(failed.error()));
  EXPECT_EQ(ctx::io_kind(failed.error()), IoErrorKind::InvalidInput);
}

// A directory whose path is longer than the system allows cannot be listed:
// that error is not one of the skipped kinds.
TEST(NativeWalk, OtherListingErrorsFailOrAreReported) {
  TempDir t;
  // 24 levels of 200 characters plus a separator add 24 x 201 = 4824 bytes, more than the 4096
  // that Linux allows for a path, while a single name stays below the limit of 255.
  const std::string part(200, 'd');
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string deep = t.path().string();
  for (int i = 0; i < 24; ++i) {
    // Each level is made and opened relative to its parent's descriptor, because a full path would
    // run into the very limit being tested.
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    deep += "/" + part;
  }
  ::close(fd);
  WalkOptions o = everything();
  const std::string error = walk_error(t.path(), o);
  EXPECT_TRUE(error.starts_with("native directory scan failed for " + t.path().string() + "/ddd")) << error;
  EXPECT_TRUE(error.ends_with(": File name too long (os error 36)")) << error;

  o.errors = ErrorMode::Report;
  test::RecordingVisitor v;
  NoHeartbeat hb;
  ASSERT_TRUE(walk_tree(t.path().string(), o, hb, v, nullptr));
  // One error is expected, not one per level: a directory that cannot be listed hides those below
  // it.
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_TRUE(v.errors[0].ends_with(": File name too long (os error 36)"));
  // Collecting walks ignore reported errors.
  EXPECT_FALSE(walk(t.path(), o).empty());
  // GNU rm removes trees deeper than the path limit.
  process::Command rm("rm", {"-rf", (t / part).string()});
  ASSERT_TRUE(process::run(rm));
}

// Runs the walk as an unprivileged user in a child process, so directories
// without permissions really cannot be read, and returns its output.
std::string walk_as_nobody(const std::filesystem::path& root, WalkOptions o) {
  // The pipe carries the child's output back, since memory changed after the fork is not shared
  // with the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Root ignores permission bits, so the child gives up root first. The group has to change
    // before the user, because after setuid the process may no longer call setgid. When the tests
    // already run unprivileged, nothing changes. The child leaves through _exit, which skips the
    // exit handlers and buffered output inherited from the test process.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    NoHeartbeat hb;
    std::string out;
    test::RecordingVisitor v;
    auto r = walk_tree(root.string(), o, hb, v, nullptr);
    if (!r) {
      out = "error: " + r.error().message();
    } else {
      for (const auto& p : v.visited) out += p + "\n";
      for (const auto& e : v.errors) out += "reported " + e + "\n";
    }
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  // The parent's write end had to be closed above, or read would never see the end of the data.
  // Reading comes before waitpid so that a child with much output cannot block on a full pipe
  // while the parent waits for it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The failure is returned as text, so the caller's comparison fails and prints the status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed " + std::to_string(status);
  return out;
}

TEST(NativeWalk, UnreadableDirectoriesAreSkippedOrReported) {
  TempDir t;
  // The child may run as another user, so the directories leading to the tree need read and search
  // permission for everyone.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  make_tree(t.path(), {"root/open/a", "root/closed/b"});
  for (const char* d : {"root", "root/open"}) ASSERT_EQ(::chmod((t / d).c_str(), 0755), 0);
  // Permissions are removed last, because make_tree had to create "b" inside first.
  ASSERT_EQ(::chmod((t / "root/closed").c_str(), 0), 0);
  WalkOptions o = everything();
  o.sort_names = NameSort::ByName;
  // "closed" itself is listed, since its entry comes from reading the parent; what is missing is
  // "closed/b".
  EXPECT_EQ(walk_as_nobody(t / "root", o), "closed\nopen\nopen/a\n");
  o.errors = ErrorMode::Report;
  EXPECT_EQ(walk_as_nobody(t / "root", o),
            "closed\nopen\nopen/a\nreported " + (t / "root/closed").string() + ": Permission denied (os error 13)\n");
  // A root that exists but cannot be listed gives an empty result.
  o.errors = ErrorMode::Fail;
  // Even Fail does not turn a permission error into a failure; the output would then start with
  // "error: ".
  EXPECT_EQ(walk_as_nobody(t / "root/closed", o), "");
}

}  // namespace
}  // namespace ravlin::tovik::walker
