// Procedure calls as the front end makes them: the command "handle_rpc" over
// the real loopback bridge, against a router of test procedures.

#include "orpc/frame.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/helpers.hpp"
#include "logging/capture.hpp"
#include "orpc/helpers.hpp"
#include "platform/bridge.hpp"
#include "testing/bridge_client.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::orpc {
namespace {

using nlohmann::json;

struct EchoInput {
  std::string text;
  std::uint64_t count = 0;
  std::optional<std::string> host_override;
  std::vector<std::optional<std::uint64_t>> items;
  bool operator==(const EchoInput&) const = default;
};

const wire::RecordInfo<EchoInput>& wire_info(wire::Tag<EchoInput>) {
  static const auto info = wire::record<EchoInput>(
      "EchoInput", "What the echo procedure answers back.",
      {
          wire::field<&EchoInput::text>("text"),
          wire::field<&EchoInput::count>("count").or_default(),
          wire::field<&EchoInput::host_override>("hostOverride").or_default(),
          wire::field<&EchoInput::items>("items").or_default(),
      });
  return info;
}

// A record holding a record and a generic value, in an order that is not
// alphabetical.
struct Nested {
  EchoInput zeta;
  wire::Value alpha;
  bool operator==(const Nested&) const = default;
};

const wire::RecordInfo<Nested>& wire_info(wire::Tag<Nested>) {
  static const auto info = wire::record<Nested>(
      "Nested", "", {wire::field<&Nested::zeta>("zeta"), wire::field<&Nested::alpha>("alpha")});
  return info;
}

// A record that refuses a repeated key anywhere in its text.
struct Strict {
  std::string text;
  bool operator==(const Strict&) const = default;
};

const wire::RecordInfo<Strict>& wire_info(wire::Tag<Strict>) {
  static const auto info = wire::record<Strict>("Strict", "", {wire::field<&Strict::text>("text")});
  return info;
}
constexpr bool refuses_repeated_keys(wire::Tag<Strict>) { return true; }

// A procedure that waits until the test lets it go (or the bridge stops).
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool entered = false;
  bool open = false;

  void wait_entered() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

Router test_group(std::shared_ptr<Gate> gate) {
  Router r;
  r.add("echo", procedure<EchoInput>([](const OrpcCtx&, EchoInput in) -> HandlerResult<EchoInput> { return in; }));
  r.add("noop", procedure([](const OrpcCtx&) -> HandlerResult<void> { return {}; }));
  r.add("nested", procedure<EchoInput>([](const OrpcCtx&, EchoInput in) -> HandlerResult<std::vector<Nested>> {
          return std::vector<Nested>{Nested{in, json::parse(R"({"z":1,"a":{"y":[{"b":1,"a":2}],"x":null}})")}};
        }));
  r.add("text",
        procedure<std::string>([](const OrpcCtx&, std::string in) -> HandlerResult<std::string> { return in; }));
  r.add("map", procedure<std::map<std::string, std::uint64_t>>(
                   [](const OrpcCtx&, std::map<std::string, std::uint64_t> in)
                       -> HandlerResult<std::map<std::string, std::uint64_t>> { return in; }));
  r.add("values", procedure<std::map<std::string, wire::Value>>(
                      [](const OrpcCtx&, std::map<std::string, wire::Value> in)
                          -> HandlerResult<std::map<std::string, wire::Value>> { return in; }));
  r.add("echoes",
        procedure<std::map<std::string, EchoInput>>(
            [](const OrpcCtx&, std::map<std::string, EchoInput> in) -> HandlerResult<std::map<std::string, EchoInput>> {
              return in;
            }));
  r.add("pair", procedure<Nested>([](const OrpcCtx&, Nested in) -> HandlerResult<Nested> { return in; }));
  r.add("strict", procedure<Strict>([](const OrpcCtx&, Strict in) -> HandlerResult<Strict> { return in; }));
  // A twin of a command whose body reports its failure as a command error.
  r.add("fail", procedure([](const OrpcCtx&) -> HandlerResult<int> {
          const Result<int> body = commands::helpers::captured(
              "test_fail", Result<int>(fail(Error("disk full").add_context("failed to write the flake"))));
          return helpers::answer_twin("test.fail", body);
        }));
  // A failure that no command error reported.
  r.add("failUnreported", procedure([](const OrpcCtx&) -> HandlerResult<void> {
          return std::unexpected(helpers::internal_err("test.failUnreported",
                                                       Error("disk full").add_context("failed to write the flake")));
        }));
  r.add("failRecord", procedure([](const OrpcCtx&) -> HandlerResult<void> {
          return std::unexpected(RpcError{"TEAPOT", 418, "short and stout", std::nullopt, false});
        }));
  r.add("failOddStatus", procedure([](const OrpcCtx&) -> HandlerResult<void> {
          return std::unexpected(RpcError{"ODD", 1000, "out of range", std::nullopt, false});
        }));
  r.add("failOther",
        procedure([](const OrpcCtx&) -> HandlerResult<int> { return std::unexpected(Error("secret detail")); }));
  r.add("throws", procedure([](const OrpcCtx&) -> HandlerResult<int> { throw std::runtime_error("boom"); }));
  r.add("silent", Procedure{std::nullopt, std::nullopt,
                            [](const OrpcCtx&, const CallInput&) -> CallOutcome { return NoOutput{}; }});
  r.add("unwritable", Procedure{std::nullopt, std::nullopt, [](const OrpcCtx&, const CallInput&) -> CallOutcome {
                                  return CallOutput{fail("the output holds a value that is not JSON")};
                                }});
  r.add("slow", procedure([gate](const OrpcCtx& ctx) -> HandlerResult<std::string> {
          std::unique_lock lock(gate->mu);
          gate->entered = true;
          gate->cv.notify_all();
          if (!gate->cv.wait(lock, ctx.stop, [&] { return gate->open; })) return std::string("stopped");
          return std::string("released");
        }));
  return r;
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp_.path())});
    Router router;
    router.nest("test", test_group(gate_));
    auto shared = std::make_shared<const Router>(std::move(router));
    platform::BridgeOptions options;
    options.endpoint_file = tmp_ / "data/bridge.json";
    options.commands.emplace(std::string(kHandleRpcCommand), handle_rpc_command(shared, app_->weak()));
    auto bridge = platform::Bridge::start(*app_, std::move(options));
    ASSERT_TRUE(bridge) << bridge.error().full_message();
    bridge_ = *bridge;
    client_.emplace(bridge_->port(), bridge_->token());
  }
  void TearDown() override {
    client_.reset();
    gate_->release();
    if (app_) app_->shutdown();
  }

  json call(const std::string& path, const std::string& input) {
    return client_->rpc(R"({"path":")" + path + R"(","input":)" + input + "}");
  }

  testing::TempDir tmp_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::optional<platform::AppHandle> app_;
  std::shared_ptr<platform::Bridge> bridge_;
  std::optional<testing::BridgeClient> client_;
};

// The reply of a failed call: the envelope, the error record with its status,
// `defined` false and no `data` key.
void expect_error(const json& reply, int status, std::string_view code, std::string_view message,
                  bool prefix_only = false) {
  SCOPED_TRACE(reply.dump());
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.at("type"), "response");
  EXPECT_EQ(reply.at("status"), status);
  ASSERT_EQ(reply.at("body").size(), 1u);
  const json& error = reply.at("body").at("json");
  EXPECT_EQ(error.at("code"), code);
  EXPECT_EQ(error.at("defined"), false);
  EXPECT_FALSE(error.contains("data"));
  const std::string text = error.at("message");
  if (prefix_only) {
    EXPECT_TRUE(text.starts_with(message)) << text;
  } else {
    EXPECT_EQ(text, message);
  }
}

json output_of(const json& reply) {
  EXPECT_EQ(reply.at("type"), "response") << reply.dump();
  EXPECT_EQ(reply.at("status"), 200) << reply.dump();
  EXPECT_EQ(reply.at("body").size(), 1u) << reply.dump();
  return reply.at("body").at("json");
}

TEST_F(Frame, SuccessfulCallsAnswerTheOutput) {
  struct Case {
    std::string request;
    json output;
  };
  const std::vector<Case> cases = {
      // No input: an input object without `json` counts as null.
      {R"({"path":"test.noop","input":{}})", nullptr},
      {R"({"path":"test.noop","input":{"json":null,"meta":[]}})", nullptr},
      // The request as an array [path, input].
      {R"(["test.noop",{}])", nullptr},
      // Records: object form, unknown keys ignored, array form in declaration order.
      {R"({"path":"test.echo","input":{"json":{"text":"hi","extra":{"deep":[1]}}}})",
       {{"text", "hi"}, {"count", 0}, {"hostOverride", nullptr}, {"items", json::array()}}},
      {R"({"path":"test.echo","input":{"json":["hi",18446744073709551615,"h",[1,null]]}})",
       {{"text", "hi"}, {"count", 18446744073709551615ull}, {"hostOverride", "h"}, {"items", {1, nullptr}}}},
      {R"({"path":"test.echo","input":{"json":{"text":"x","hostOverride":null}}})",
       {{"text", "x"}, {"count", 0}, {"hostOverride", nullptr}, {"items", json::array()}}},
      {R"({"path":"test.text","input":{"json":"plain"}})", "plain"},
      // Unknown keys of the envelopes are ignored too.
      {R"({"path":"test.noop","input":{"other":1},"extra":true})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(output_of(client_->rpc(c.request)), c.output);
  }
}

// The reply as the bridge sends it, byte for byte: a record in its declared
// field order at every depth (as its shell command would answer it), a
// generic value and a map with their keys sorted, the error record in its
// own field order.
TEST_F(Frame, RepliesKeepEachRecordsFieldOrder) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"path":"test.echo","input":{"json":{"items":[2],"text":"hi","hostOverride":"h"}}})",
       R"({"body":{"json":{"text":"hi","count":0,"hostOverride":"h","items":[2]}},"status":200,"type":"response"})"},
      {R"({"path":"test.nested","input":{"json":{"text":"t"}}})",
       R"({"body":{"json":[{"zeta":{"text":"t","count":0,"hostOverride":null,"items":[]},)"
       R"("alpha":{"a":{"x":null,"y":[{"a":2,"b":1}]},"z":1}}]},"status":200,"type":"response"})"},
      {R"({"path":"test.map","input":{"json":{"b":2,"a":1}}})",
       R"({"body":{"json":{"a":1,"b":2}},"status":200,"type":"response"})"},
      {R"({"path":"test.noop","input":{}})", R"({"body":{"json":null},"status":200,"type":"response"})"},
      {R"({"path":"test.failRecord","input":{}})",
       R"({"body":{"json":{"code":"TEAPOT","status":418,"message":"short and stout","defined":false}},)"
       R"("status":418,"type":"response"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto answer = client_->invoke("handle_rpc", R"({"request":)" + c.request + "}");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.reply);
  }
  // The output is what the record's own writer writes.
  const EchoInput echoed{"hi", 3, std::nullopt, {1, std::nullopt}};
  const auto answer = client_->invoke(
      "handle_rpc", R"({"request":{"path":"test.echo","input":{"json":)" + wire::to_text(echoed) + "}}}");
  EXPECT_EQ(answer.body, R"({"body":{"json":)" + wire::to_text(echoed) + R"(},"status":200,"type":"response"})");
}

TEST_F(Frame, MetaEntriesChangeTheInputBeforeItIsDecoded) {
  // Type 3 on a key removes it: the optional field is not given.
  EXPECT_EQ(output_of(call("test.echo", R"({"json":{"text":"a","hostOverride":"mac"},"meta":[[3,"hostOverride"]]})")),
            json({{"text", "a"}, {"count", 0}, {"hostOverride", nullptr}, {"items", json::array()}}));
  // Type 3 on an array element sets it to null and keeps the length; an
  // index past the end changes nothing, as the last segment is not walked.
  EXPECT_EQ(output_of(call("test.echo", R"({"json":{"text":"a","items":[1,2,3]},"meta":[[3,"items",1]]})"))["items"],
            json({1, nullptr, 3}));
  EXPECT_EQ(output_of(call("test.echo", R"({"json":{"text":"a","items":[1,2,3]},"meta":[[3,"items",5]]})"))["items"],
            json({1, 2, 3}));
  // Type 3 with an empty path makes the whole input null.
  EXPECT_EQ(output_of(call("test.noop", R"({"json":{"x":1},"meta":[[3]]})")), nullptr);
  // Type 7: pairs become a map (non-string keys as their JSON text, later
  // pairs win, other elements skipped).
  EXPECT_EQ(output_of(call("test.map", R"({"json":[["a",1],["b",2],5],"meta":[[7]]})")), json({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(output_of(call("test.map", R"({"json":[[1,1],["a",2],["a",3],[true,4],["x"]],"meta":[[7]]})")),
            json({{"1", 1}, {"a", 3}, {"true", 4}}));
  // Type 7 on something that is not an array, and the other types, change nothing.
  EXPECT_EQ(output_of(call("test.map", R"({"json":{"k":1},"meta":[[7],[0,"nowhere"],[6,9,"x"]]})")), json({{"k", 1}}));
  // Entries apply in order: the map made by the first is walked by the second.
  EXPECT_EQ(output_of(call("test.map", R"({"json":[["a",1],["b",2]],"meta":[[7],[3,"a"]]})")), json({{"b", 2}}));
}

TEST_F(Frame, RefusedCallsAnswerTheirErrorRecord) {
  struct Case {
    std::string request;
    int status;
    std::string code;
    std::string message;
    bool prefix_only = false;
  };
  const std::string bad = "BAD_REQUEST";
  const std::vector<Case> cases = {
      // The key is looked up before the input is read.
      {R"({"path":"nope.nothing","input":5})", 404, "NOT_FOUND", "Procedure not found: nope.nothing"},
      {R"({"path":"test.Noop","input":{}})", 404, "NOT_FOUND", "Procedure not found: test.Noop"},
      // The request itself.
      {R"(5)", 400, bad, "Invalid request: invalid type: integer `5`, expected struct RpcRequest", true},
      {R"({"path":"test.noop"})", 400, bad, "Invalid request: missing field `input`", true},
      {R"({"path":7,"input":{}})", 400, bad, "Invalid request: invalid type: integer `7`, expected a string", true},
      {R"(["test.noop"])", 400, bad, "Invalid request: invalid length 1, expected struct RpcRequest with 2 elements",
       true},
      {R"({"path":"test.noop","path":"test.echo","input":{}})", 400, bad, "Invalid request: duplicate field `path`",
       true},
      // The input wire object.
      {R"({"path":"test.noop","input":null})", 400, bad, "Invalid request body: ", true},
      {R"({"path":"test.echo","input":null})", 400, bad, "Invalid request body: ", true},
      {R"({"path":"test.noop","input":{"meta":5}})", 400, bad,
       "Invalid request body: invalid type: integer `5`, expected a sequence", true},
      // Decoding the input.
      {R"({"path":"test.noop","input":{"json":{}}})", 400, bad, "Bad request: invalid type: map, expected unit", true},
      {R"({"path":"test.echo","input":{"json":{}}})", 400, bad, "Bad request: missing field `text`", true},
      {R"({"path":"test.echo","input":{"json":{"text":"a","text":"b"}}})", 400, bad,
       "Bad request: duplicate field `text`", true},
      // A record's field given twice is refused also where a meta entry made
      // the input a value that could no longer show it.
      {R"({"path":"test.echo","input":{"json":{"text":"a","hostOverride":"m","text":"b"},"meta":[[3,"hostOverride"]]}})",
       400, bad, "Bad request: duplicate field `text` at line 1 column 37"},
      {R"({"path":"test.echo","input":{"json":{"text":"a","items":[1],"text":"b"},"meta":[[3,"items",0]]}})", 400, bad,
       "Bad request: duplicate field `text` at line 1 column 30"},
      {R"({"path":"test.echo","input":{"json":["a",1,null,[],"extra"]}})", 400, bad, "Bad request: ", true},
      {R"({"path":"test.echo","input":{"json":[]}})", 400, bad, "Bad request: invalid length 0", true},
      {R"({"path":"test.echo","input":{"json":{"text":"a","count":-1}}})", 400, bad,
       "Bad request: invalid value: integer `-1`, expected u64", true},
      {R"({"path":"test.echo","input":{"json":{"text":"a","count":1.5}}})", 400, bad,
       "Bad request: invalid type: floating point `1.5`, expected u64", true},
      {R"({"path":"test.echo","input":{"json":{"text":5}}})", 400, bad,
       "Bad request: invalid type: integer `5`, expected a string", true},
      {R"({"path":"test.text","input":{"json":5}})", 400, bad,
       "Bad request: invalid type: integer `5`, expected a string", true},
      // Meta entries.
      {R"({"path":"test.echo","input":{"json":{"items":[1,2,3]},"meta":[[3,"items",5,"x"]]}})", 400, bad,
       "Meta index out of bounds: 5"},
      {R"({"path":"test.noop","input":{"json":{},"meta":[[8]]}})", 400, bad, "Unknown meta type: 8"},
      {R"({"path":"test.noop","input":{"meta":[[]]}})", 400, bad, "Empty meta entry"},
      {R"({"path":"test.noop","input":{"meta":[["3"]]}})", 400, bad, "Meta type must be a number"},
      {R"({"path":"test.noop","input":{"meta":[[-3]]}})", 400, bad, "Meta type must be a number"},
      {R"({"path":"test.noop","input":{"meta":[5]}})", 400, bad, "Invalid meta entry: expected array"},
      {R"({"path":"test.noop","input":{"meta":[[3,true]]}})", 400, bad, "Path segment must be string or number"},
      {R"({"path":"test.noop","input":{"json":{"a":{}},"meta":[[3,"a","b","c"]]}})", 400, bad,
       "Meta path not found: b"},
      {R"({"path":"test.noop","input":{"json":{"a":[]},"meta":[[7,"a",0]]}})", 400, bad, "Meta index out of bounds: 0"},
      // Every entry is parsed before the first is applied.
      {R"({"path":"test.noop","input":{"json":{},"meta":[[3,"gone","x"],[9]]}})", 400, bad, "Unknown meta type: 9"},
      // Handler outcomes.
      {R"({"path":"test.failRecord","input":{}})", 418, "TEAPOT", "short and stout"},
      {R"({"path":"test.failOddStatus","input":{}})", 500, "ODD", "out of range"},
      {R"({"path":"test.failOther","input":{}})", 500, "INTERNAL_SERVER_ERROR", "Internal server error"},
      {R"({"path":"test.throws","input":{}})", 500, "INTERNAL_SERVER_ERROR", "Internal server error"},
      {R"({"path":"test.silent","input":{}})", 500, "INTERNAL_SERVER_ERROR", "Procedure returned no output"},
      {R"({"path":"test.unwritable","input":{}})", 500, "INTERNAL_SERVER_ERROR", "Response serialization failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    expect_error(client_->rpc(c.request), c.status, c.code, c.message, c.prefix_only);
  }
}

// A key given twice is refused where the input's record says so, with or
// without meta entries (which make the input a value that keeps only the
// later of the two): a record's own field at any depth, and any key at all
// of a record that refuses a repeated key. A key the record does not know,
// and the keys of maps and generic values, keep the later value.
TEST_F(Frame, RepeatedKeysAreRefusedWhereTheInputsRecordSaysSo) {
  struct Case {
    std::string path;
    std::string input;           // the input wire object
    std::optional<json> output;  // what is answered, or nothing for a refusal
    std::string refusal = {};
  };
  const json echoed_a = {{"text", "a"}, {"count", 0}, {"hostOverride", nullptr}, {"items", json::array()}};
  const std::vector<Case> cases = {
      // Keys nobody refuses: the later value is read.
      {"test.echo", R"({"json":{"text":"a","extra":1,"extra":2}})", echoed_a},
      {"test.echo", R"({"json":{"text":"a","extra":1,"hostOverride":"m","extra":2},"meta":[[3,"hostOverride"]]})",
       echoed_a},
      {"test.echo", R"({"json":{"text":"a","extra":{"k":1,"k":2}}})", echoed_a},
      {"test.map", R"({"json":{"a":1,"a":2}})", json{{"a", 2}}},
      {"test.map", R"({"json":{"a":1,"b":3,"a":2},"meta":[[3,"b"]]})", json{{"a", 2}}},
      {"test.values", R"({"json":{"v":{"k":1,"k":[2]}}})", json{{"v", {{"k", {2}}}}}},
      {"test.values", R"({"json":[["v",{"k":1,"k":[2]}]],"meta":[[7]]})", json{{"v", {{"k", {2}}}}}},
      {"test.pair", R"({"json":{"zeta":{"text":"a"},"alpha":{"x":1,"x":2}}})",
       json{{"zeta", echoed_a}, {"alpha", {{"x", 2}}}}},
      {"test.pair", R"({"json":{"zeta":{"text":"a","items":[1]},"alpha":{"x":1,"x":2}},"meta":[[3,"zeta","items"]]})",
       json{{"zeta", echoed_a}, {"alpha", {{"x", 2}}}}},
      // A later pair of a map sent as pairs replaces the earlier one, and
      // with it the field the earlier one repeated.
      {"test.echoes", R"({"json":[["e",{"text":"x","text":"y"}],["e",{"text":"a"}]],"meta":[[7]]})",
       json{{"e", echoed_a}}},
      // A record's own field, at the top, inside another record, or inside
      // the value of a map sent as pairs.
      {"test.echo", R"({"json":{"text":"a","text":"b"}})", std::nullopt, "duplicate field `text` at line 1 column 18"},
      {"test.pair", R"({"json":{"alpha":1,"zeta":{"text":"a","text":"b"}}})", std::nullopt,
       "duplicate field `text` at line 1 column 36"},
      {"test.pair", R"({"json":{"alpha":1,"zeta":{"text":"a","items":[],"text":"b"}},"meta":[[3,"zeta","items"]]})",
       std::nullopt, "duplicate field `text` at line 1 column 47"},
      {"test.echoes", R"({"json":[["e",{"text":"x","text":"y"}]],"meta":[[7]]})", std::nullopt,
       "duplicate field `text` at line 1 column 24"},
      // A record that refuses a repeated key refuses any.
      {"test.strict", R"({"json":{"text":"a","extra":1,"extra":2}})", std::nullopt,
       "duplicate field `extra` at line 1 column 29"},
      {"test.strict", R"({"json":{"text":"a","extra":{"k":1,"k":2},"gone":1},"meta":[[3,"gone"]]})", std::nullopt,
       "duplicate field `k` at line 1 column 30"},
      {"test.strict", R"({"json":{"text":"a","text":"b","gone":1},"meta":[[3,"gone"]]})", std::nullopt,
       "duplicate field `text` at line 1 column 18"},
      {"test.strict", R"({"json":{"text":"a","extra":{"k":1}},"meta":[[3,"extra"]]})", json{{"text", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.input);
    const json reply = call(c.path, c.input);
    if (c.output) {
      EXPECT_EQ(output_of(reply), *c.output);
    } else {
      expect_error(reply, 400, "BAD_REQUEST", "Bad request: " + c.refusal);
    }
  }
}

// The caller reads the top-level message; the log has the chain once: in
// the command error where there is one (the procedure's line then has the
// top-level message), otherwise in the procedure's line.
TEST_F(Frame, AHandlerFailureLogsTheCommandErrorThenTheOrpcError) {
  logging::LogCapture capture;
  expect_error(call("test.fail", "{}"), 500, "INTERNAL_SERVER_ERROR", "failed to write the flake");
  expect_error(call("test.failUnreported", "{}"), 500, "INTERNAL_SERVER_ERROR", "failed to write the flake");
  std::vector<std::string> errors;
  for (const auto& line : capture.lines()) {
    if (line.level == logging::Level::Error) errors.push_back(line.message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        R"(command error command="test_fail" error="failed to write the flake: disk full")",
                        R"(orpc error command="test.fail" error="failed to write the flake")",
                        R"(orpc error command="test.failUnreported" error="failed to write the flake: disk full")",
                    }));
}

TEST_F(Frame, ArgumentsWithoutARequestAreTheShellsError) {
  const auto answer = client_->invoke("handle_rpc", R"({"channel":"x"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json(),
            "invalid args `request` for command `handle_rpc`: missing field `request` at line 1 column 15");
}

TEST_F(Frame, ASlowProcedureDoesNotHoldUpAnother) {
  auto slow = std::async(std::launch::async, [port = bridge_->port(), token = bridge_->token()] {
    testing::BridgeClient other(port, token);
    return other.rpc(R"({"path":"test.slow","input":{}})");
  });
  gate_->wait_entered();
  // While the slow call waits, others run and answer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(output_of(call("test.noop", "{}")), nullptr);
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate_->release();
  EXPECT_EQ(output_of(slow.get()), "released");
}

TEST_F(Frame, ShutdownEndsARunningCallThroughItsStopToken) {
  auto slow = std::async(std::launch::async, [port = bridge_->port(), token = bridge_->token()] {
    testing::BridgeClient other(port, token);
    return other.rpc(R"({"path":"test.slow","input":{}})");
  });
  gate_->wait_entered();
  client_.reset();
  app_->shutdown();
  EXPECT_EQ(output_of(slow.get()), "stopped");
  EXPECT_TRUE(app_->tasks().running().empty());
}

}  // namespace
}  // namespace ravlin::orpc
