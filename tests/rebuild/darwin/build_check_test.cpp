/*
 * Runs the dry-run build check, in its plain and its streaming form, against a fake `nix` script
 * and then against a real one. The fake writes down how it was started before it acts, and the
 * tests compare those records, the returned output and the chunks passed to the callback. Both
 * forms must agree on arguments and on success, but they treat line ends differently. A nix that
 * exits with an error is still a result, with `success` false; an error is returned when the check
 * could not start or was cancelled.
 */
#include "rebuild/darwin/build_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "system/nix/fixture.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace ravlin::rebuild::darwin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using system::nix::test::NixSandbox;
using Clock = std::chrono::steady_clock;

// The dot in the host name matters: unquoted in an attribute path, `my.host` would mean `host`
// inside `my`.
const std::string kFlake = system::nix::test::darwin_flake(R"("my.host" = { system = mkSystem "my"; };)");

// Splits at "\n". A final newline adds no empty entry, but empty lines in between are kept:
// "a\n\nb\n" gives "a", "", "b", and an empty text gives nothing.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Chunk {
  // Taken from the steady clock, so a change of the system time can't distort the measured gaps.
  Clock::time_point at;
  std::string text;
};

// What one streaming check handed over, and when.
struct Recorder {
  std::vector<Chunk> chunks;
  // The returned function points back to this object, which must stay in place for as long as the
  // check may call it. There is no lock, so the chunks are read only after the check has returned.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view text) { chunks.push_back({Clock::now(), std::string(text)}); };
  }
  std::string all() const {
    std::string out;
    for (const auto& c : chunks) out += c.text;
    return out;
  }
};

class BuildCheck : public ::testing::Test {
 protected:
  void SetUp() override { sandbox.use_fake_bin(); }

  // A fake `nix` that records its arguments, working directory, NIX_CONFIG
  // and what git tracks when it starts, then runs `behaviour`.
  void fake_nix(const std::string& behaviour) {
    // Each record is overwritten by the next run, so `recorded` gives the latest one. `$$` is the
    // script's own pid. `behaviour` comes last, so its exit code becomes that of nix, and all
    // records are complete before it prints anything.
    const std::string rec = (sandbox.root() / "record").string();
    sandbox.fake("nix", "mkdir -p '" + rec + "'\nprintf '%s\\n' \"$@\" > '" + rec + "/argv'\npwd > '" + rec +
                            "/cwd'\nprintf '%s' \"$NIX_CONFIG\" > '" + rec + "/nix_config'\ngit ls-files > '" + rec +
                            "/tracked'\necho $$ > '" + rec + "/pid'\n" + behaviour);
  }
  std::string recorded(const std::string& name) const {
    return ravlin::testing::read_file(sandbox.root() / "record" / name);
  }
  // Sets up the flake anew on each call, so tests call it once and keep the path.
  fs::path repo() const { return sandbox.flake("config", {{"flake.nix", kFlake}}); }

  NixSandbox sandbox;
};

TEST_F(BuildCheck, ArgumentsOfBothFormsWithTheHostJsonEscaped) {
  fake_nix("echo would build\nexit 0\n");
  const fs::path dir = repo();
  const std::string target = R"(.#darwinConfigurations."my\"host\\x".system)";
  // `--verbose` belongs to the streaming form alone and stands before `--show-trace`; the order is
  // compared too.
  struct Case {
    bool streaming;
    bool show_trace;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {false, false, {"build", target, "--dry-run"}},
      {false, true, {"build", target, "--dry-run", "--show-trace"}},
      {true, false, {"build", target, "--dry-run", "--verbose"}},
      {true, true, {"build", target, "--dry-run", "--verbose", "--show-trace"}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case. The empty `{}` passed as the last argument is a stop token
    // without a source, which can never ask for a stop.
    Recorder recorder;
    const auto result = c.streaming
                            ? dry_run_build_check_streaming(dir, R"(my"host\x)", c.show_trace, recorder.sink(), {})
                            : dry_run_build_check(dir, R"(my"host\x)", c.show_trace);
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_EQ(lines_of(recorded("argv")), c.args) << c.streaming << c.show_trace;
    // Links in the temporary path are resolved first, since the script may report its directory by
    // its real path.
    EXPECT_EQ(recorded("cwd"), fs::canonical(dir).string() + "\n");
    EXPECT_EQ(recorded("nix_config"), "experimental-features = nix-command flakes");
    EXPECT_EQ(*result, (DryRunBuildOutput{"would build\n", true, ""}));
  }
}

TEST_F(BuildCheck, NewFilesAreIntentAddedBeforeNixStarts) {
  fake_nix("exit 0\n");
  const fs::path dir = repo();
  // Nix sees only files that git tracks in a flake's repository, so a new module would be missing
  // from the build. The ignored file must stay untracked, since what nix reads is copied to the
  // store.
  ravlin::testing::write_file(dir / "modules/new.nix", "{ }\n");
  ravlin::testing::write_file(dir / ".gitignore", "secret.txt\n");
  ravlin::testing::write_file(dir / "secret.txt", "hunter2\n");
  ASSERT_TRUE(dry_run_build_check(dir, "my.host", false));
  EXPECT_EQ(lines_of(recorded("tracked")), (std::vector<std::string>{".gitignore", "flake.nix", "modules/new.nix"}));
}

TEST_F(BuildCheck, NoRepositoryStopsTheCheckBeforeNix) {
  fake_nix("exit 0\n");
  ravlin::testing::TempDir plain;
  Recorder recorder;
  EXPECT_FALSE(dry_run_build_check(plain.path(), "my.host", false));
  EXPECT_FALSE(dry_run_build_check_streaming(plain.path(), "my.host", false, recorder.sink(), {}));
  // Creating this folder is the first thing the fake does, so its absence shows that nix was not
  // started by either form.
  EXPECT_FALSE(fs::exists(sandbox.root() / "record")) << "nix never ran";
}

TEST_F(BuildCheck, StreamingHandsOverWholeLinesAtMostEvery120Ms) {
  // Nix prints 25 lines on each output, then waits until the test had them
  // all (or a minute passed, for a check that hands nothing over while Nix
  // runs), then prints one more on each.
  const fs::path go = sandbox.root() / "go";
  // The pipe has to exist before nix starts, because the script opens it by name for its `read`.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Held open by the test, so that what it writes waits in the pipe for Nix.
  const int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go_fd, 0);
  fake_nix(
      "i=0\nwhile [ $i -lt 25 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done\n"
      "read -r line < '" +
      go.string() + "'\necho 'out 25'\necho 'err 25' >&2\nexit 3\n");
  const fs::path dir = repo();
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool released_by_the_check = false;
  // Lets nix go on, once: the callback, the time limit and the end of the test may all call it,
  // and only the first call writes. It also records whether that first call came from the
  // callback, which is what the test wants to know.
  const auto release = [&](bool by_the_check) {
    std::lock_guard lock(mu);
    if (released) return;
    released = true;
    released_by_the_check = by_the_check;
    EXPECT_EQ(::write(go_fd, "go\n", 3), 3);
    cv.notify_all();
  };
  // Keeps the test from hanging when nothing is handed over while nix waits. The predicate also
  // covers a release that came before this thread started waiting.
  std::jthread limit([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 60s, [&] { return released; })) return;
    // `release` takes the same mutex, which is not recursive, so holding it here would deadlock.
    lock.unlock();
    release(false);
  });
  Recorder recorder;
  std::string seen;
  const auto result = dry_run_build_check_streaming(
      dir, "my.host", false,
      [&](std::string_view text) {
        recorder.sink()(text);
        // The text is collected because "out 24" and "err 24" may arrive in different chunks. The
        // newline in the search makes sure that the whole line was there.
        seen += text;
        if (seen.find("out 24\n") != std::string::npos && seen.find("err 24\n") != std::string::npos) release(true);
      },
      {});
  release(false);  // nothing waits for it any more
  // Assigning an empty jthread joins the old one. This must come before the close, as that thread
  // may write to `go_fd`, and after the release, which wakes it up so that the join does not take
  // a minute.
  limit = {};
  ::close(go_fd);
  ASSERT_TRUE(result) << result.error().full_message();

  std::vector<std::string> out_lines, err_lines;
  for (int i = 0; i < 26; ++i) {
    out_lines.push_back("out " + std::to_string(i));
    err_lines.push_back("err " + std::to_string(i));
  }
  // Exit code 3 gives a value with `success` false and all the output, not an error.
  EXPECT_FALSE(result->success);
  EXPECT_EQ(lines_of(result->stdout_text), out_lines);
  EXPECT_EQ(lines_of(result->stderr_text), err_lines);
  EXPECT_TRUE(result->stdout_text.ends_with("out 25\n"));

  // The first 50 lines were handed over while Nix waited for them, the last
  // two in a later call. Batches, not one call per line; calls at least
  // 120 ms apart, but for the last (the rest, once Nix closed its outputs),
  // which may follow sooner.
  EXPECT_TRUE(released_by_the_check) << "nothing was handed over while Nix ran";
  ASSERT_GE(recorder.chunks.size(), 2u);
  // 52 is 26 lines on each of two streams, the number of calls that one call per line would need.
  EXPECT_LT(recorder.chunks.size(), 52u) << "fewer calls than lines";
  for (std::size_t i = 0; i < recorder.chunks.size(); ++i) {
    EXPECT_TRUE(recorder.chunks[i].text.ends_with('\n')) << "chunk " << i << " ends inside a line";
    // Leaves out the gap before the last chunk. With four chunks, the gaps 0-1 and 1-2 are checked
    // and 2-3 is not.
    if (i + 2 < recorder.chunks.size()) {
      EXPECT_GE(recorder.chunks[i + 1].at - recorder.chunks[i].at, kBuildOutputInterval) << "chunk " << i + 1;
    }
  }
  // Every line once; each stream in its own order.
  std::vector<std::string> seen_out, seen_err;
  // The two streams may mix in any order, so the lines are sorted by their first word before the
  // order is checked.
  for (const auto& line : lines_of(recorder.all())) (line.starts_with("out") ? seen_out : seen_err).push_back(line);
  EXPECT_EQ(seen_out, out_lines);
  EXPECT_EQ(seen_err, err_lines);
}

TEST_F(BuildCheck, SilentNixGivesEmptyStreams) {
  fake_nix("exit 1\n");
  const fs::path dir = repo();
  Recorder recorder;
  EXPECT_EQ(dry_run_build_check_streaming(dir, "my.host", false, recorder.sink(), {}).value(),
            (DryRunBuildOutput{"", false, ""}));
  // No output means no call at all, not a call with an empty text.
  EXPECT_TRUE(recorder.chunks.empty());
  EXPECT_EQ(dry_run_build_check(dir, "my.host", false).value(), (DryRunBuildOutput{"", false, ""}));
}

TEST_F(BuildCheck, BytesThatAreNotUtf8AreReplacedAndReadingGoesOn) {
  // More than a pipe's buffer follows the bad line: a reader that gave up
  // there would leave Nix blocked or killed by a broken pipe. Only "\r\n"
  // ends a line: a last line's own "\r" stays.
  fake_nix("printf 'ok\\n\\377\\376 bad\\n'\nseq 1 20000\nprintf 'e1\\r\\ne2\\r' >&2\nprintf 'last'\nexit 0\n");
  const fs::path dir = repo();
  Recorder recorder;
  const auto streamed = dry_run_build_check_streaming(dir, "my.host", false, recorder.sink(), {});
  ASSERT_TRUE(streamed) << streamed.error().full_message();
  EXPECT_TRUE(streamed->success);
  EXPECT_TRUE(streamed->stdout_text.starts_with("ok\n\uFFFD\uFFFD bad\n1\n2\n")) << streamed->stdout_text.substr(0, 40);
  // Streaming works in whole lines, so it ends the unfinished "last" with a newline of its own. In
  // the same way "e2\r" becomes "e2\r\n", while the "\r" of the finished line "e1\r\n" is dropped.
  EXPECT_TRUE(streamed->stdout_text.ends_with("\n20000\nlast\n"));
  EXPECT_EQ(streamed->stderr_text, "e1\ne2\r\n");
  // The callback got just as many bytes as the result holds, so nothing was lost, repeated or
  // added on the way.
  EXPECT_EQ(recorder.all().size(), streamed->stdout_text.size() + streamed->stderr_text.size());

  // The plain form keeps the line ends as nix wrote them: no newline is added after "last" and
  // "e1\r\n" keeps its "\r". Only the bad bytes are replaced.
  const auto whole = dry_run_build_check(dir, "my.host", false);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->stdout_text.starts_with("ok\n\uFFFD\uFFFD bad\n1\n"));
  EXPECT_TRUE(whole->stdout_text.ends_with("\n20000\nlast"));
  EXPECT_EQ(whole->stderr_text, "e1\r\ne2\r");
}

TEST_F(BuildCheck, CancelKillsAndReapsTheWholeProcessGroup) {
  const std::string rec = (sandbox.root() / "record").string();
  // The grandchild's pid is written before "started" is printed. The stop is requested only on
  // that output, so the file is complete by then.
  fake_nix("sleep 300 &\necho $! > '" + rec + "/grandchild'\necho started\nsleep 300\n");
  const fs::path dir = repo();
  std::stop_source stop;
  Clock::time_point stop_requested;
  std::vector<std::string> handed;
  const auto result = dry_run_build_check_streaming(
      dir, "my.host", false,
      [&](std::string_view text) {
        // The stop is requested from inside the callback, and no further call may follow it: the
        // list must hold a single entry.
        handed.emplace_back(text);
        stop_requested = Clock::now();
        stop.request_stop();
      },
      stop.get_token());
  const auto returned = Clock::now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Build check cancelled");
  EXPECT_EQ(handed, (std::vector<std::string>{"started\n"}));
  // Both sleeps last 300 seconds, so a return within five shows that nix was stopped and not
  // waited for.
  EXPECT_LT(returned - stop_requested, 5s);

  const pid_t nix_pid = std::stoi(recorded("pid"));
  const pid_t grandchild = std::stoi(recorded("grandchild"));
  // Nix is a child of this process and must be gone at once. The grandchild is not, so its end may
  // be seen a little later and is given up to ten seconds.
  EXPECT_TRUE(ravlin::testing::process_ended(nix_pid)) << "nix was reaped before the check returned";
  EXPECT_TRUE(ravlin::testing::wait_for_exit(grandchild, 10s)) << "what nix started went with it";
}

TEST_F(BuildCheck, CancelledBeforeAnyOutputNeverCallsBack) {
  fake_nix("echo started\nsleep 300\n");
  const fs::path dir = repo();
  std::stop_source stop;
  stop.request_stop();
  Recorder recorder;
  const auto result = dry_run_build_check_streaming(dir, "my.host", false, recorder.sink(), stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Build check cancelled");
  EXPECT_TRUE(recorder.chunks.empty());
  // Whether nix gets started at all after an early stop is left open. If it came far enough to
  // write its pid, it must have ended by now.
  if (fs::exists(sandbox.root() / "record/pid")) {
    EXPECT_TRUE(ravlin::testing::process_ended(std::stoi(recorded("pid"))));
  }
}

// Debian's nix on an offline flake: what the fake above stands in for.
class RealNixBuildCheck : public ::testing::Test {
 protected:
  // Not switched to the fake programs, so the checks here run the installed nix.
  NixSandbox sandbox;
};

TEST_F(RealNixBuildCheck, DryRunOfAGoodAndABrokenHost) {
  // A system name of this run only, so no earlier build can have made it.
  const std::string name = sandbox.root().filename().string();
  // Nix evaluates lazily, so the host that throws does not disturb `my.host` in the same flake.
  const fs::path dir = sandbox.flake(
      "config", {{"flake.nix", system::nix::test::darwin_flake(R"("my.host" = { system = mkSystem ")" + name + R"("; };
      broken = { system = throw "the broken host stays broken"; };)")}});

  const auto good = dry_run_build_check(dir, "my.host", false);
  ASSERT_TRUE(good) << good.error().full_message();
  EXPECT_TRUE(good->success) << good->stderr_text;
  // Nix lists what it would build on stderr, and the unique name ties the line to this run's
  // system.
  EXPECT_NE(good->stderr_text.find("darwin-system-" + name + ".drv"), std::string::npos) << good->stderr_text;

  const auto broken = dry_run_build_check(dir, "broken", false);
  // A failed evaluation is nix's answer, not a failure of the check, so there is still a value to
  // look at.
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->success);
  EXPECT_NE(broken->stderr_text.find("error:"), std::string::npos) << broken->stderr_text;
  EXPECT_NE(broken->stderr_text.find("the broken host stays broken"), std::string::npos) << broken->stderr_text;

  Recorder recorder;
  const auto streamed = dry_run_build_check_streaming(dir, "broken", true, recorder.sink(), {});
  ASSERT_TRUE(streamed) << streamed.error().full_message();
  EXPECT_FALSE(streamed->success);
  EXPECT_NE(streamed->stderr_text.find("the broken host stays broken"), std::string::npos);
  // The same rules as with the fake: the chunks add up to the returned texts, and none ends inside
  // a line.
  EXPECT_EQ(recorder.all().size(), streamed->stdout_text.size() + streamed->stderr_text.size());
  for (const auto& chunk : recorder.chunks) EXPECT_TRUE(chunk.text.ends_with('\n'));
}

}  // namespace
}  // namespace ravlin::rebuild::darwin
