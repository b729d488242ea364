// Assembling the router: groups under their names, nesting under a prefix,
// and the end of start-up on a key given twice.

#include "orpc/router.hpp"

#include <gtest/gtest.h>

#include "orpc/frame.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::orpc {
namespace {

struct NameInput {
  std::string name;
  bool operator==(const NameInput&) const = default;
};

// The tag parameter carries the record type, so overload resolution picks this description for
// `NameInput` alone.
const wire::RecordInfo<NameInput>& wire_info(wire::Tag<NameInput>) {
  // The static local is built on the first call and lives until the program ends, which keeps the
  // returned reference valid.
  static const auto info = wire::record<NameInput>("NameInput", "A name.",
                                                   {wire::field<&NameInput::name>("name", "The name.")});
  return info;
}

// The text is captured by value because the handler outlives this call and its parameter.
Procedure answer(std::string text) {
  return procedure([text](const OrpcCtx&) -> HandlerResult<std::string> { return text; });
}

// Each handler answers with its own unprefixed name, so a reply shows which handler was reached.
Router group(std::initializer_list<std::string> names) {
  Router r;
  for (const auto& name : names) r.add(name, answer(name));
  return r;
}

TEST(Router, NestsGroupsUnderTheirNamesInOrder) {
  // The first group comes with its prefix already, as github's does.
  Router router;
  router.add("github.status", answer("gh"));
  router.nest("account", group({"status", "signIn"}));
  router.nest("config", group({"get"}));
  // Keys come back in the order they were added, not sorted: `account.status` stays ahead of
  // `account.signIn`.
  EXPECT_EQ(router.keys(),
            (std::vector<std::string>{"github.status", "account.status", "account.signIn", "config.get"}));
  // Neither the bare name nor the group name alone finds anything; only the full dotted key does.
  EXPECT_EQ(router.find("status"), nullptr);
  EXPECT_EQ(router.find("account"), nullptr);

  // Every nested key reaches its own handler.
  testing::TempDir tmp;
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  // Nesting changes the key but not the handler, so `account.signIn` still answers "signIn".
  for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
           {"github.status", "gh"}, {"account.signIn", "signIn"}, {"config.get", "get"}}) {
    const RpcReply reply = handle_rpc(router, app, R"({"path":")" + key + R"(","input":{}})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), expected);
    // Comparing the whole text also pins the order of the envelope's members.
    EXPECT_EQ(reply.to_text(), R"({"body":{"json":")" + expected + R"("},"status":200,"type":"response"})");
  }
  app.shutdown();
}

TEST(Router, EntriesCarryTheirTypeDescriptions) {
  auto with_input = procedure<NameInput>([](const OrpcCtx&, NameInput in) -> HandlerResult<NameInput> { return in; });
  ASSERT_TRUE(with_input.input);
  ASSERT_TRUE(with_input.output);
  wire::TypeCollection types;
  // Both descriptions are made with the same collection, so they are compared on equal terms.
  EXPECT_EQ((*with_input.input)(types), wire::describe<NameInput>(types));

  auto without_input = procedure([](const OrpcCtx&) -> HandlerResult<void> { return {}; });
  EXPECT_FALSE(without_input.input);
  EXPECT_FALSE(without_input.output);

  // The move gives up `with_input`, which must not be read afterwards; dropping the output
  // description leaves the input one in place.
  auto undescribed = std::move(with_input).without_output_description();
  EXPECT_TRUE(undescribed.input);
  EXPECT_FALSE(undescribed.output);
}

// Each statement runs in a child process, which must exit with code 101 and print the message to
// stderr. The second case shows that a key added directly collides with the same key formed by
// nesting.
TEST(RouterDeathTest, AKeyGivenTwiceEndsStartUp) {
  EXPECT_EXIT(group({"status", "status"}), ::testing::ExitedWithCode(101), "duplicate procedure key: \"status\"");
  EXPECT_EXIT(
      {
        Router router;
        router.add("github.status", answer("gh"));
        router.nest("github", group({"status"}));
      },
      ::testing::ExitedWithCode(101), "duplicate procedure key: \"github.status\"");
}

}  // namespace
}  // namespace ravlin::orpc
