// The settings group as the front end calls it: export and import through
// the file dialogs (answered by the test) and real files in a temporary folder.
#include "orpc/settings.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "orpc/app_router.hpp"
#include "orpc/caller.hpp"
#include "orpc/frame.hpp"
#include "platform/dialogs.hpp"
#include "state/agent_limits.hpp"
#include "state/preferences.hpp"
#include "testing/run.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

using commands::test::CommandHarness;

// Sends JSON requests through the router and holds each reply against what the call left behind:
// the file on disk, the stored limits, the emitted events and the log lines. A dialog answer has
// to be queued before the call that opens the dialog, because `call` returns only with the
// finished reply. The tests share no state, since each one builds its own harness, router and
// dialogs.
struct SettingsProcedures : ::testing::Test {
  CommandHarness h;
  Router router = app_router();
  std::shared_ptr<platform::FileDialogs> dialogs = platform::FileDialogs::of(h.app);

  void SetUp() override {
    // A failed write here ends the test before its body runs, so no test goes on with another
    // config directory.
    ASSERT_TRUE(state::preferences::write(h.app, [&](auto& p) { p.config_dir = (h.tmp / "config").string(); }));
  }
  RpcReply call(std::string_view path, std::string_view input = "null") {
    // Doubled braces are literal ones to fmt, so the default input gives
    // {"path":"settings.import","input":{"json":null}}. The input is pasted in unquoted and must
    // already be JSON text.
    return handle_rpc(router, h.app, fmt::format(R"({{"path":"{}","input":{{"json":{}}}}})", path, input));
  }
};

using test::errors_logged;

TEST_F(SettingsProcedures, ExportThenImport) {
  std::vector<std::string> ours;
  for (const auto& key : router.keys())
    if (key.starts_with("settings.")) ours.push_back(key);
  EXPECT_EQ(ours, (std::vector<std::string>{"settings.export", "settings.import"}));

  ASSERT_TRUE(state::agent_limits::write(h.app, state::agent_limits::Update::iterations(40)));
  const auto file = h.tmp / "out.json";
  dialogs->push_answer(platform::DialogChosen{file});
  RpcReply exported = call("settings.export", R"({"includeSecrets":false})");
  ASSERT_EQ(exported.status, 200) << exported.json().dump();
  const std::string text = testing::read_file(file);
  const wire::Value written = wire::Value::parse(text);
  // The key count is taken from the file itself, so one more limit in the export does not break
  // this comparison.
  EXPECT_EQ(
      exported.json(),
      (wire::Value{{"path", file.string()}, {"keysWritten", written.size()}, {"keysSkipped", wire::Value::array()}}));
  EXPECT_EQ(written["maxIterations"], 40);
  EXPECT_EQ(text.back(), '}');  // no final line break
  EXPECT_EQ(text.substr(0, 4), "{\n  ");

  // Only the limit in the file: the other limits go back to their defaults.
  ASSERT_TRUE(state::agent_limits::write(h.app, state::agent_limits::Update::output_tokens(1000)));
  const auto in = h.tmp / "in.json";
  testing::write_file(in, R"({"maxIterations":40})");
  dialogs->push_answer(platform::DialogChosen{in});
  // Whatever the writes above emitted is dropped, leaving only the events of the import for the
  // check on names.
  h.events->clear();
  RpcReply imported = call("settings.import");
  ASSERT_EQ(imported.status, 200) << imported.json().dump();
  EXPECT_EQ(imported.json(), (wire::Value{{"path", in.string()}, {"keysImported", 1}}));
  state::agent_limits::UserPreferences expected;
  // Defaults with only 40 set: the 1000 output tokens stored just before the import must be gone.
  expected.max_iterations = 40;
  EXPECT_EQ(state::agent_limits::try_read(h.app), expected);
  EXPECT_EQ(h.events->names(), (std::vector<std::string>{"global_preferences_changed", "user_preferences_changed"}));

  // Cancelled dialogs answer null and touch nothing.
  dialogs->push_answer(platform::DialogCancelled{});
  EXPECT_EQ(call("settings.export", R"({"includeSecrets":true})").json(), wire::Value(nullptr));
  dialogs->push_answer(platform::DialogCancelled{});
  EXPECT_EQ(call("settings.import").json(), wire::Value(nullptr));
  EXPECT_EQ(state::agent_limits::try_read(h.app), expected);
}

TEST_F(SettingsProcedures, FailureMapping) {
  logging::LogCapture logs;
  const auto in = h.tmp / "in.json";
  struct Case {
    std::string content;
    std::string message;
    // How many more command error lines the import logs; an empty message means the text is not
    // pinned.
    std::size_t command_errors;
  };
  for (const Case& c : std::vector<Case>{
           {"[1, 2]", "Import file must contain a top-level JSON object", 0},
           {R"({"maxIterations":"many"})", "", 1},
       }) {
    testing::write_file(in, c.content);
    dialogs->push_answer(platform::DialogChosen{in});
    // The capture keeps counting across cases, so only the difference belongs to this one: 0 for
    // the array, 1 for the wrongly typed limit.
    const std::size_t before = errors_logged(logs, "command error");
    RpcReply reply = call("settings.import");
    EXPECT_EQ(reply.status, 500) << c.content;
    EXPECT_EQ(reply.json().value("code", ""), "INTERNAL_SERVER_ERROR");
    if (!c.message.empty()) {
      EXPECT_EQ(reply.json().value("message", ""), c.message);
    }
    EXPECT_FALSE(reply.json().value("message", "").empty());
    EXPECT_EQ(errors_logged(logs, "command error") - before, c.command_errors) << c.content;
  }
  dialogs->push_answer(platform::DialogDropped{});
  RpcReply dropped = call("settings.export", R"({"includeSecrets":false})");
  EXPECT_EQ(dropped.status, 500);
  EXPECT_EQ(dropped.json().value("message", ""), "channel closed");
  // Two failed imports and the dropped dialog make three. The count is taken before the 400 call
  // below and says nothing about it.
  EXPECT_EQ(errors_logged(logs, "orpc error"), 3u);
  EXPECT_EQ(call("settings.export", "{}").status, 400);
  EXPECT_EQ(state::agent_limits::try_read(h.app), state::agent_limits::UserPreferences{});
}

}  // namespace
}  // namespace ravlin::orpc
