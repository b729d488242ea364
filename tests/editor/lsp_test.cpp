// The language-server bridge: the framing read from real pipes, and the
// bridge driving a fake nixd, with the events the front end receives.

#include "editor/lsp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "logging/capture.hpp"
#include "state/state_fixture.hpp"
#include "storage/legacy_kv.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::editor::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reader's answers for bytes written into a pipe and then closed.
std::vector<std::string> read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The write runs on its own thread, so a message larger than the pipe's buffer cannot block
  // before the reader below has begun to drain it. Closing the write end afterwards is what lets
  // the reader see the end of the stream; without it the last read would wait forever.
  std::jthread writer([&] {
    (void)!::write(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
  });
  PipeReader reader(fds[0]);
  std::vector<std::string> out;
  // There are two ways out: an error, which is kept as the last answer with the prefix "error: ",
  // and an empty optional, which marks the end of the stream and adds nothing. An empty result
  // therefore means that no message and no error came.
  while (true) {
    auto message = read_lsp_message(reader);
    if (!message) {
      out.push_back("error: " + message.error().message());
      break;
    }
    if (!*message) break;
    out.push_back(**message);
  }
  // Joining first keeps the read end open until the write has returned; writing to a pipe that has
  // no reader would raise SIGPIPE and end the test program.
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(LspFraming, FramesAndReadsMessages) {
  // The length in a frame counts bytes, not characters, and this body makes the two differ. The
  // literal compared below leaves out ü, ß and ✓, which take 2, 2 and 3 bytes in UTF-8, so body is
  // 7 bytes longer.
  const std::string body = R"({"jsonrpc":"2.0","method":"hover","params":{"text":"Grüße – ✓"}})";
  EXPECT_EQ(frame("ab"), "Content-Length: 2\r\n\r\nab");
  EXPECT_EQ(frame(body), "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_GT(body.size(),
            std::string_view("{\"jsonrpc\":\"2.0\",\"method\":\"hover\",\"params\":{\"text\":\"Gre – \"}}").size());

  struct Case {
    std::string bytes;
    std::vector<std::string> answers;
  };
  const std::string big(20000, 'x');
  // Two frames in one stream must come out as two messages, so reading the first may not lose
  // bytes of the second. In the headers, other fields are passed over, bare line feeds and a plus
  // sign are accepted, and the last readable length wins: 9 then 2 reads "ab", and "nine" then 1
  // reads "a". A body cut short reports what is lacking: 10 announced, 3 received, 7 short.
  const Case cases[] = {
      {frame(body) + frame("second"), {body, "second"}},
      {"Content-Type: x\r\nContent-Length: 3\r\n\r\nabc", {"abc"}},
      {"Content-Length: 3\nContent-Type: x\n\nabc", {"abc"}},
      {"Content-Length: +3\r\n\r\nabc", {"abc"}},
      {"Content-Length: 9\r\nContent-Length: 2\r\n\r\nab", {"ab"}},
      {"Content-Length: nine\r\nContent-Length: 1\r\n\r\na", {"a"}},
      {frame(big), {big}},
      {"Content-Type: x\r\n\r\n", {"error: Missing Content-Length header"}},
      {"Content-Length: 10\r\n\r\nabc", {"error: failed to fill whole buffer: the stream ended 7 bytes short"}},
      {"Content-Length: 2\r\n\r\n\xff\xfe", {"error: stream did not contain valid UTF-8"}},
      {"Content-Length: 99999999999\r\n\r\n",
       {"error: Content-Length 99999999999 is larger than the 67108864 bytes a message may have"}},
      {"Content-Length: 3\r\n", {}},  // a partly read header at the end
      {"", {}},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes so that a failure in the 20000-byte case does not fill the output.
    SCOPED_TRACE(c.bytes.substr(0, 60));
    EXPECT_EQ(read_all(c.bytes), c.answers);
  }
}

// Gives each test an application whose PATH leads to the fake server, with config, home and record
// file inside the fixture's temporary directory. The tests then drive start, send and stop, and
// judge the bridge by the events, the log and the record.
class LspBridge : public ::testing::Test {
 protected:
  LspBridge() {
    fs::create_directories(bin());
    fs::create_directories(config());
    fs::create_directories(home());
    // bin() stands first in PATH, so the fake is found before a nixd installed in /usr/bin or
    // /bin.
    fs::create_symlink(fs::path(RAVLIN_BINARY_DIR) / "tests/editor/fake_nixd", bin() / "nixd");
    fx_.env.set("PATH", bin().string() + ":/usr/bin:/bin")
        .set("HOME", home().string())
        .set("FAKE_NIXD_RECORD", (fx_.tmp / "record").string());
    EXPECT_TRUE(storage::legacy_kv::set_legacy_string(fx_.app, "configDir", config().string()));
  }
  // Runs before the members are destroyed, so the application still exists when a server left by a
  // failed test is stopped. Stopping with no server running succeeds too, as StartSendStop checks.
  ~LspBridge() override { (void)stop(fx_.app); }
  fs::path bin() const { return fx_.tmp / "bin"; }
  fs::path config() const { return fx_.tmp / "config"; }
  fs::path home() const { return fx_.tmp / "home"; }
  // Each payload is a JSON string holding the message text, so parsing it once gives back exactly
  // what the server sent.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& payload : fx_.events->payloads(kMessageEvent)) {
      out.push_back(wire::Value::parse(payload).get<std::string>());
    }
    return out;
  }
  std::size_t exits() const { return fx_.events->payloads(kExitEvent).size(); }

  // Declared before the fixture, so it is constructed first and destroyed last, and the capture
  // spans the application's whole life.
  logging::LogCapture logs_;
  testing::StateFixture fx_;
};

TEST_F(LspBridge, StartSendStop) {
  ASSERT_TRUE(start(fx_.app));
  EXPECT_EQ(start(fx_.app).error().message(), "nixd is already running");
  const std::string body = R"({"id":1,"text":"Grüße – ✓"})";
  ASSERT_TRUE(send(fx_.app, body));
  ASSERT_TRUE(send(fx_.app, "lf:second"));
  ASSERT_TRUE(fx_.events->wait_for(kMessageEvent, 2, 30s));
  EXPECT_EQ(messages(), (std::vector<std::string>{body, "lf:second"}));
  EXPECT_EQ(fx_.events->payloads(kMessageEvent)[0], wire::dump(wire::Value(body)));

  const std::string record = testing::read_file(fx_.tmp / "record");
  // Only the text before "pid " is compared, as the process id differs on each run. The working
  // directory is expected with symlinks resolved, while the log line below shows the configured
  // path unchanged. The child's PATH is the given one followed by four more directories.
  EXPECT_EQ(record.substr(0, record.find("pid ")),
            "arg --stdio\ncwd " + fs::canonical(config()).string() + "\npath " + bin().string() + ":/usr/bin:/bin:" +
                home().string() + "/.local/bin:" + home().string() + "/.cargo/bin:/usr/local/bin:/opt/homebrew/bin\n");
  EXPECT_TRUE(logs_.contains("[lsp] nixd started (cwd: " + config().string() + ")"));

  ASSERT_TRUE(stop(fx_.app));
  ASSERT_TRUE(fx_.events->wait_for(kExitEvent, 1, 30s));
  EXPECT_EQ(fx_.events->payloads(kExitEvent), std::vector<std::string>{"null"});
  EXPECT_FALSE(is_running(fx_.app));
  EXPECT_EQ(send(fx_.app, "x").error().message(), "nixd is not running");
  EXPECT_TRUE(stop(fx_.app));
  EXPECT_TRUE(logs_.contains("[lsp] Stopping nixd"));
  // Waiting for the background tasks lets the stderr line reach the log, and makes the count below
  // include an exit event that a task might still send.
  fx_.app.tasks().wait_idle();
  EXPECT_TRUE(logs_.contains("[lsp] nixd stderr: got " + std::to_string(body.size()) + " bytes"));
  EXPECT_EQ(exits(), 1u);
}

TEST_F(LspBridge, TheEndOfTheServerEmptiesTheSlotOnce) {
  struct Case {
    const char* trigger;
    std::string log;
  };
  const Case cases[] = {
      {"exit", "[lsp] nixd stdout closed"},
      {"no-length", "[lsp] Error reading from nixd: Missing Content-Length header"},
      {"short", "[lsp] Error reading from nixd: failed to fill whole buffer: the stream ended 97 bytes short"},
      {"huge",
       "[lsp] Error reading from nixd: Content-Length 99999999999 is larger than the 67108864 bytes a message "
       "may have"},
  };
  std::size_t expected_exits = 0;
  // The rounds share one application, so each start succeeds only if the previous round emptied
  // the slot. The recorder keeps earlier events, hence the growing count: round three waits for
  // the third exit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    ASSERT_TRUE(start(fx_.app));
    ASSERT_TRUE(send(fx_.app, c.trigger));
    ++expected_exits;
    ASSERT_TRUE(fx_.events->wait_for(kExitEvent, expected_exits, 30s));
    fx_.app.tasks().wait_idle();
    EXPECT_TRUE(logs_.contains(c.log));
    EXPECT_FALSE(is_running(fx_.app));
    EXPECT_EQ(exits(), expected_exits);
  }
  EXPECT_TRUE(messages().empty());
}

// The reader of a stopped server ends after a new one started: it leaves
// the new one alone.
TEST_F(LspBridge, AnOldReaderNeverEmptiesTheSlotOfANewerServer) {
  ASSERT_TRUE(start(fx_.app));
  ASSERT_TRUE(send(fx_.app, "linger"));
  // The reply proves that the first server has taken in "linger" before it is stopped.
  ASSERT_TRUE(fx_.events->wait_for(kMessageEvent, 1, 30s));
  ASSERT_TRUE(stop(fx_.app));
  ASSERT_TRUE(start(fx_.app));  // while the old output is still held open
  ASSERT_TRUE(fx_.events->wait_for(kExitEvent, 1, 30s));
  // The exit event belongs to the first server. This check fails if handling it empties the slot
  // without regard to which server the slot now holds.
  EXPECT_TRUE(is_running(fx_.app));
  ASSERT_TRUE(send(fx_.app, "still here"));
  ASSERT_TRUE(fx_.events->wait_for(kMessageEvent, 2, 30s));
  EXPECT_EQ(messages(), (std::vector<std::string>{"linger", "still here"}));
  EXPECT_EQ(exits(), 1u);
}

// Shutting the application down ends the readers and the server with it.
TEST_F(LspBridge, ShutdownEndsTheServer) {
  ASSERT_TRUE(start(fx_.app));
  ASSERT_TRUE(send(fx_.app, "hello"));
  ASSERT_TRUE(fx_.events->wait_for(kMessageEvent, 1, 30s));
  const std::string record = testing::read_file(fx_.tmp / "record");
  // The number starts 4 characters after "pid " is found and ends before the line feed. With "pid
  // 123" found at 50 and the line feed at 57, the length is 57 - 50 - 4 = 3.
  const std::string pid = record.substr(record.find("pid ") + 4,
                                        record.find('\n', record.find("pid ")) - record.find("pid ") - 4);
  ASSERT_TRUE(fs::exists("/proc/" + pid));
  fx_.app.shutdown();
  EXPECT_FALSE(is_running(fx_.app));
  // An entry in /proc stays until the parent has waited for the process, so shutdown must both end
  // the server and reap it before returning.
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "nixd was left running";
  EXPECT_EQ(exits(), 1u);
}

TEST_F(LspBridge, WithoutNixd) {
  fs::remove(bin() / "nixd");
  // Narrowed to the directory just emptied, so a nixd in /usr/bin cannot be found through PATH.
  fx_.env.set("PATH", bin().string());
  auto started = start(fx_.app);
  ASSERT_FALSE(started);
  // Only the start and the end are fixed; the text between them is left open.
  EXPECT_TRUE(started.error().message().starts_with("Failed to spawn nixd: ")) << started.error().message();
  EXPECT_TRUE(started.error().message().ends_with(". Is nixd installed?")) << started.error().message();
  EXPECT_FALSE(is_running(fx_.app));
}

}  // namespace
}  // namespace ravlin::editor::lsp
