// The record of a failed model call: the file's exact layout and privacy,
// the diagnostic event that carries no request text, and the request
// preview.

#include "evolve/agent/api_error_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "logging/capture.hpp"
#include "testing/temp_dir.hpp"
#include "utils/clock.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::agent::api_error_log {
namespace {

namespace fs = std::filesystem;
using ai::messages::Message;
using ai::providers::ProviderError;

// The line is one multi-byte character repeated 63 times, 189 bytes in UTF-8, so it is appended as
// a string; the fill constructor of std::string takes a single char.
std::string rule() {
  std::string line;
  for (int i = 0; i < 63; ++i) line += "═";
  return line + "\n";
}

// Gives the tests a fixed time and a home inside a temporary folder, so file names, headers and
// paths are predictable. context_ points at clock_, so advancing the clock in a test changes the
// time that log_api_error sees.
class ApiErrorLog : public ::testing::Test {
 protected:
  ApiErrorLog() {
    context_.clock = &clock_;
    context_.folders = platform::UserFolders::under(tmp_.path());
  }

  // 2024-03-05 06:07:08.5 UTC.
  utils::ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::milliseconds{1709618828500}}};
  ravlin::testing::TempDir tmp_;
  ai::log_files::LogContext context_;
  // One message of each role. The assistant entry has a tool call and no text, which the file
  // shows as a null content.
  const std::vector<Message> messages_ = {
      Message::system("You are ravlin."),
      Message::user("<user_query>add vim</user_query>"),
      Message::assistant(std::nullopt, std::vector<ai::messages::ToolCall>{{"c1", "read_file", R"({"path":"a.nix"})"}}),
      Message::tool("c1", "{ pkgs, ... }: { }"),
  };
};

TEST_F(ApiErrorLog, HttpFailureFileAndEvent) {
  logging::LogCapture capture;
  const Error error = ProviderError::http(429, "slow down!");
  const auto file = log_api_error({error, messages_, "add vim", 3, "openai", "gpt-4o"}, context_);
  ASSERT_TRUE(file);
  const fs::path dir = tmp_.path() / ".local/share/ravlin/logs";
  // The name is cut to whole seconds, while the header keeps the milliseconds: 06:07:08.5 gives
  // 060708 here and 06:07:08.500 there.
  EXPECT_EQ(*file, dir / "api_error_20240305_060708.log");
  EXPECT_EQ(ravlin::testing::file_mode(dir), 0700);
  EXPECT_EQ(ravlin::testing::file_mode(*file), 0600);

  // The whole file is compared, so a change in spacing or field order breaks this test. len=10 is
  // the length of "slow down!". The tool arguments are JSON text held in a JSON string, hence the
  // escaped quotes inside them.
  const std::string expected =
      rule() + "API ERROR LOG - 2024-03-05T06:07:08.500+00:00\n" + rule() +
      "HTTP Error: status=429 len=10\n"
      "\n"
      "Response body:\n"
      "slow down!\n"
      "Iteration: 3\n"
      "Original Prompt: add vim\n"
      "\n" +
      rule() + "MESSAGES (4 total):\n" + rule() +
      "\n--- Message 1 ---\n"
      "{\n  \"role\": \"system\",\n  \"content\": \"You are ravlin.\"\n}\n"
      "\n--- Message 2 ---\n"
      "{\n  \"role\": \"user\",\n  \"content\": \"<user_query>add vim</user_query>\"\n}\n"
      "\n--- Message 3 ---\n"
      "{\n  \"role\": \"assistant\",\n  \"content\": null,\n  \"tool_calls\": [\n    {\n      \"id\": \"c1\",\n"
      "      \"name\": \"read_file\",\n      \"arguments\": \"{\\\"path\\\":\\\"a.nix\\\"}\"\n    }\n  ]\n}\n"
      "\n--- Message 4 ---\n"
      "{\n  \"role\": \"tool\",\n  \"tool_call_id\": \"c1\",\n  \"content\": \"{ pkgs, ... }: { }\"\n}\n"
      "\n" +
      rule() + "END OF ERROR LOG\n" + rule();
  EXPECT_EQ(*utils::read_file(*file), expected);

  // The event: counts, codes and a short hash; no body, no message text.
  std::vector<std::string> events;
  for (const auto& line : capture.lines()) {
    if (line.target == "ravlin::evolve" && line.level == logging::Level::Error) events.push_back(line.message);
  }
  // The line that tells where the file was written is expected further down, but it must not be an
  // error of this target, or the count would be 2.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "AI API HTTP error (redacted) provider=\"openai\" model=\"gpt-4o\" iteration=3 messages_count=4 "
            "response_status=429 error_length=10 error_hash=\"" +
                utils::short_hash("slow down!") + "\"");
  // One fragment from each source that could leak: the response body, the prompt, the system
  // message and the tool result.
  for (const std::string_view secret : {"slow down", "add vim", "ravlin.", "pkgs"}) {
    EXPECT_EQ(events[0].find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(capture.contains("API error logged to: " + file->string()));

  // A second failure in the same second goes into the same file, after it.
  ASSERT_TRUE(log_api_error({error, {}, "again", 4, "openai", "gpt-4o"}, context_));
  const std::string both = *utils::read_file(*file);
  // The clock has not moved, so the file name is the same. The earlier record must survive in full
  // with the new one after it, and an empty message list still writes its heading and closing
  // block.
  EXPECT_TRUE(both.starts_with(expected));
  EXPECT_TRUE(both.ends_with("Iteration: 4\nOriginal Prompt: again\n\n" + rule() + "MESSAGES (0 total):\n" + rule() +
                             "\n" + rule() + "END OF ERROR LOG\n" + rule()));
}

TEST_F(ApiErrorLog, OtherFailuresAreDescribedByWhatTheirTextSays) {
  struct Case {
    Error error;
    std::string file_line;
    std::string event;
  };
  // A cause becomes the inner error with message wrapped around it, which renders as "request
  // failed: upstream said ...". By then message has been moved into e, so its text is read back
  // from e.
  auto other = [](std::string message, std::string cause = {}) {
    Error e(std::move(message));
    if (!cause.empty()) e = Error(std::move(cause)).add_context(e.message());
    return e;
  };
  const std::string json = R"({"status":503,"code":"overloaded","type":"server_error","message":"busy"})";
  const std::string chained = "request failed: upstream said statusCode=502 (bad gateway)";
  // Status, code and type are picked out of the error's text, from JSON fields or from
  // statusCode=502 in prose, and a field that is not found is left out of the event. Length and
  // hash cover the full text with its cause; "connection refused" gives 18. The streaming event
  // has a hash but no length.
  const Case cases[] = {
      {other(json), "Error: " + json + "\n",
       "AI API error (redacted) provider=\"p\" model=\"m\" iteration=1 messages_count=4 response_status=503 "
       "error_code=\"overloaded\" error_type=\"server_error\" error_length=" +
           std::to_string(json.size()) + " error_hash=\"" + utils::short_hash(json) + "\""},
      {other("request failed", "upstream said statusCode=502 (bad gateway)"), "Error: " + chained + "\n",
       "AI API error (redacted) provider=\"p\" model=\"m\" iteration=1 messages_count=4 response_status=502 "
       "error_length=" +
           std::to_string(chained.size()) + " error_hash=\"" + utils::short_hash(chained) + "\""},
      {other("connection refused"), "Error: connection refused\n",
       "AI API error (redacted) provider=\"p\" model=\"m\" iteration=1 messages_count=4 error_length=18 "
       "error_hash=\"" +
           utils::short_hash("connection refused") + "\""},
      {ProviderError::streaming_unsupported("stream not supported"),
       "Streaming rejected by endpoint: stream not supported\n",
       "AI provider rejected the streaming request (redacted) provider=\"p\" model=\"m\" iteration=1 messages_count=4 "
       "error_hash=\"" +
           utils::short_hash("stream not supported") + "\""},
  };
  int second = 0;
  for (const Case& c : cases) {
    clock_.advance(std::chrono::seconds(1));  // one file each
    ++second;
    logging::LogCapture capture;
    const auto file = log_api_error({c.error, messages_, "req", 1, "p", "m"}, context_);
    ASSERT_TRUE(file);
    const std::string text = *utils::read_file(*file);
    EXPECT_NE(text.find(rule() + c.file_line + "Iteration: 1\n"), std::string::npos) << text.substr(0, 400);
    std::vector<std::string> events;
    for (const auto& line : capture.lines()) {
      if (line.level == logging::Level::Error) events.push_back(line.message);
    }
    // Comparing the whole list shows both that there is one error event and that its text matches
    // exactly. The events are gathered from every target here, not from one as in the first test.
    EXPECT_EQ(events, std::vector<std::string>{c.event});
  }
  EXPECT_EQ(second, 4);
}

TEST_F(ApiErrorLog, SecretsInTheRequestAreRedactedInTheFile) {
  // The key goes into the response body, a tool message and the prompt, so one search of the whole
  // file covers all three.
  const std::string key = "ghp_" + std::string("a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8");
  const std::vector<Message> messages = {Message::tool("c1", "GITHUB_TOKEN=" + key)};
  const auto file = log_api_error({ProviderError::http(400, "bad " + key), messages, "use " + key, 1, "p", "m"},
                                  context_);
  ASSERT_TRUE(file);
  const std::string text = *utils::read_file(*file);
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
}

TEST_F(ApiErrorLog, AFolderThatCannotBeMadeIsOnlyLogged) {
  // The folder's place is taken by a file.
  fs::create_directories(tmp_.path() / ".local/share/ravlin");
  std::ofstream(tmp_.path() / ".local/share/ravlin/logs") << "in the way";
  logging::LogCapture capture;
  EXPECT_FALSE(log_api_error({ProviderError::http(500, "x"), messages_, "r", 1, "p", "m"}, context_));
  const auto lines = capture.messages("ravlin::evolve");
  // The folder failure is the single line for this target, so the redacted event does not appear
  // beside it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to create log directory: ")) << lines[0];
}

TEST(RequestPreview, NewestTextsOfTheConversation) {
  auto entry = [](Message m) { return EvolutionMessage{std::move(m), Retention::permanent(), 0, std::nullopt}; };
  const std::vector<EvolutionMessage> conversation = {
      entry(Message::system("sys")),      entry(Message::user("first\nrequest")),
      entry(Message::tool("c0", "   ")),  entry(Message::tool("c1", "result\r\n")),
      entry(Message::assistant("reply")), entry(Message::user("again"))};
  // System and assistant texts are left out, and so is a tool result made of blanks. The newline
  // inside the request becomes a space, the line ending after "result" is trimmed, and the
  // remaining texts stand four spaces apart in conversation order.
  EXPECT_EQ(build_preview(conversation), "first request    result    again");

  const std::string hundred(100, 'x');
  EXPECT_EQ(build_preview({entry(Message::user(hundred))}), hundred);
  // 100 bytes pass whole; with 101, the first 100 stay and three dots follow. In the next case 99
  // letters and a two-byte é also make 101 bytes, but a cut at 100 would split the é, so it falls
  // back to 99.
  EXPECT_EQ(build_preview({entry(Message::user(hundred + "y"))}), hundred + "...");
  // Cut at a character boundary.
  EXPECT_EQ(build_preview({entry(Message::user(std::string(99, 'x') + "é"))}), std::string(99, 'x') + "...");
  EXPECT_EQ(build_preview({}), "");
}

}  // namespace
}  // namespace ravlin::evolve::agent::api_error_log
