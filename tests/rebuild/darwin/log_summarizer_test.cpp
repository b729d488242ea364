// The rebuild-log summarizer: its scans, the name it falls back to, its
// exact event payloads, its steps against a fake Ollama server (or no model
// at all), and its task from start to end or to a closed channel.

#include "rebuild/darwin/log_summarizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "state/managed_state.hpp"
#include "state/state_fixture.hpp"
#include "state/ui_prefs.hpp"
#include "testing/scripted_server.hpp"
#include "wire/json.hpp"

namespace ravlin::rebuild::darwin::log_summarizer {
namespace {

using testing::ScriptedServer;
using Lines = std::vector<std::string>;

// The 32 characters of Nix's base-32 alphabet, which leaves out e, o, t and u, so the string has
// the length and the letters of a real store hash.
constexpr std::string_view kHash = "0123456789abcdfghijklmnpqrsvwxyz";  // 32 characters

// The package name starts at byte 44 of the result: 11 for "/nix/store/", 32 for the hash and 1
// for the dash. The fallback name is cut from there.
std::string store_path(std::string_view name) { return "/nix/store/" + std::string(kHash) + "-" + std::string(name); }

// Matching ignores case and goes by line, from the newest back. Specific kinds win over the plain
// one: a line that holds both "error:" and "infinite recursion" is InfiniteRecursion, and Generic
// is left for an "error:" with nothing known beside it.
TEST(LogSummarizer, ErrorScan) {
  struct Case {
    Lines recent;
    // Empty when no line looks like an error, as with warnings.
    std::optional<ErrorKind> kind;
  };
  const Case cases[] = {
      {{"error: infinite recursion encountered"}, ErrorKind::InfiniteRecursion},
      {{"Maximum Call Depth Exceeded"}, ErrorKind::InfiniteRecursion},
      {{"thread 'main' has overflowed its stack: STACK OVERFLOW"}, ErrorKind::InfiniteRecursion},
      {{"ERROR: while evaluating the attribute (evaluation aborted)"}, ErrorKind::Evaluation},
      {{"builder for '/nix/store/x.drv' failed", "error: builder failed with exit code 2"}, ErrorKind::Build},
      {{"build failed"}, ErrorKind::Build},
      {{"error: path does not exist"}, ErrorKind::Generic},
      // The newest line that matches decides.
      {{"error: infinite recursion", "error: something else"}, ErrorKind::Generic},
      {{"warning: Git tree is dirty", "copying path"}, std::nullopt},
      // The Kelvin sign lower-cases to k.
      {{"STAC\u212A OVERFLOW"}, ErrorKind::InfiniteRecursion},
  };
  for (const Case& c : cases) {
    // The scan takes a deque, so the table's vector is copied into one, oldest line first.
    std::deque<std::string> recent(c.recent.begin(), c.recent.end());
    EXPECT_EQ(scan_error(recent), c.kind) << c.recent.back();
  }
  // Only the last 50 lines count.
  std::deque<std::string> recent = {"error: old"};
  // The error and 50 newer lines make 51, which puts the error one place outside the scan.
  for (int i = 0; i < 50; ++i) recent.push_back("copying path " + std::to_string(i));
  EXPECT_EQ(scan_error(recent), std::nullopt);
  recent.pop_back();  // now it is the 50th newest
  EXPECT_EQ(scan_error(recent), ErrorKind::Generic);
}

// The phase comes from the newest line of the batch that matches. Starting doubles as the answer
// for "nothing matched", so an empty batch and a batch of unknown lines can't be told apart.
TEST(LogSummarizer, PhaseScan) {
  struct Case {
    Lines batch;
    RebuildPhase phase;
  };
  const Case cases[] = {
      {{"evaluating derivation 'x'"}, RebuildPhase::Evaluating},
      {{"copying path '/nix/store/a' from 'https://cache'"}, RebuildPhase::Downloading},
      {{"fetching source"}, RebuildPhase::Downloading},
      {{"building '/nix/store/a.drv'..."}, RebuildPhase::Building},
      {{"Compiling foo"}, RebuildPhase::Building},
      {{"setting up /etc..."}, RebuildPhase::Activating},
      {{"activating system..."}, RebuildPhase::Activating},
      {{"error: evaluation aborted"}, RebuildPhase::Error},
      {{"builder failed"}, RebuildPhase::Error},
      // Neither a stack overflow nor a lone "error:" is the error phase here.
      {{"stack overflow"}, RebuildPhase::Starting},
      {{"error: path does not exist"}, RebuildPhase::Starting},
      {{"building a", "copying b"}, RebuildPhase::Downloading},  // the newest decides
      {{}, RebuildPhase::Starting},
  };
  // back() on an empty vector is undefined, hence the check before the failing line is printed.
  for (const Case& c : cases) EXPECT_EQ(scan_phase(c.batch), c.phase) << (c.batch.empty() ? "" : c.batch.back());
  // Only the last 10 lines of the batch count.
  Lines batch = {"building x"};
  // Ten plain lines push "building x" to eleventh place, and with no match among the ten the
  // answer falls back to Starting.
  for (int i = 0; i < 10; ++i) batch.push_back("plain line");
  EXPECT_EQ(scan_phase(batch), RebuildPhase::Starting);
}

// Without a model the text is a verb for the phase and a package name. The name is what follows
// the hash and its dash, cut at a slash and then before the first dash-separated part that begins
// with a digit: "python3.11-requests-2.31.0" keeps "python3.11" and "requests" and drops "2.31.0".
// Lines are tried from the newest back, and when none gives a name the phase has a fixed text.
TEST(LogSummarizer, FallbackNames) {
  struct Case {
    Lines batch;
    RebuildPhase phase;
    std::string text;
  };
  // The parts are "hello" and "2.12.1.drv", so the ".drv" goes away together with the version.
  const std::string hello = "building '" + store_path("hello-2.12.1.drv") + "'...";
  const Case cases[] = {
      {{hello}, RebuildPhase::Building, "Building hello"},
      {{"copying path '" + store_path("python3.11-requests-2.31.0") + "' from cache"},
       RebuildPhase::Downloading,
       "Downloading python3.11-requests"},
      {{store_path("darwin-system-24.05/activate")}, RebuildPhase::Activating, "Activating darwin-system"},
      {{store_path("nix-darwin")}, RebuildPhase::Evaluating, "Processing nix-darwin"},
      // A two-byte name is skipped for the next older line.
      {{hello, store_path("vi-1.0")}, RebuildPhase::Building, "Building hello"},
      // Too short after the store prefix, or a slash right after the hash.
      {{"/nix/store/short", store_path("/bin")}, RebuildPhase::Building, "Building components..."},
      {{"no store path here"}, RebuildPhase::Downloading, "Downloading packages..."},
      {{}, RebuildPhase::Starting, "Starting rebuild..."},
      // Only the first store path of a line counts; a part beginning with a
      // digit of any script ends the name.
      {{"see " + store_path("zz") + "/bin " + store_path("zlib-1.3")},
       RebuildPhase::Building,
       "Building components..."},
      {{store_path("foo-bar-\u0663x")}, RebuildPhase::Building, "Building foo-bar"},
      // A cut inside a character names nothing.
      {{"/nix/store/" + std::string(32, 'a') + "\u00e9-name"}, RebuildPhase::Building, "Building components..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallback_summary(c.batch, c.phase), c.text) << (c.batch.empty() ? "" : c.batch.back());
  }
}

TEST(LogSummarizer, RecentLinesAreTrimmedByFiveHundred) {
  SummarizerState state;
  for (int i = 0; i < 1000; ++i) record_line(state, std::to_string(i));
  EXPECT_EQ(state.recent.size(), 1000u);
  record_line(state, "1000");
  EXPECT_EQ(state.recent.size(), 501u);
  EXPECT_EQ(state.recent.front(), "500");
  EXPECT_EQ(state.pending.size(), 1001u);
}

// Whole strings are compared, so the order of the keys counts too, and so does a null that is
// written out instead of being left away.
TEST(LogSummarizer, Payloads) {
  EXPECT_EQ(start_payload(), R"({"text":"🚀 Starting system rebuild..."})");
  EXPECT_EQ(progress_payload(RebuildPhase::Building, "Building hello"), R"({"text":"🔨 Building hello"})");
  EXPECT_EQ(progress_payload(RebuildPhase::Activating, "x"), R"({"text":"⚡ x"})");
  EXPECT_EQ(
      error_payload(ErrorKind::InfiniteRecursion),
      R"({"error":true,"error_type":"infinite_recursion","text":"❌ Infinite recursion detected in Nix configuration"})");
  EXPECT_EQ(error_payload(ErrorKind::Evaluation),
            R"({"error":true,"error_type":"evaluation_error","text":"❌ Error evaluating Nix configuration"})");
  EXPECT_EQ(end_payload(true, std::nullopt),
            R"({"complete":true,"error_type":null,"success":true,"text":"✅ System rebuild completed successfully"})");
  // Success wins over an error seen in the log: the kind is dropped and error_type is null.
  EXPECT_EQ(end_payload(true, ErrorKind::Build),
            R"({"complete":true,"error_type":null,"success":true,"text":"✅ System rebuild completed successfully"})");
  EXPECT_EQ(end_payload(false, ErrorKind::Build),
            R"({"complete":true,"error_type":"build_error","success":false,"text":"❌ System rebuild failed"})");
  // A failure whose log showed no known error still ends with success false, but has no kind to
  // name.
  EXPECT_EQ(end_payload(false, std::nullopt),
            R"({"complete":true,"error_type":null,"success":false,"text":"❌ System rebuild failed"})");
}

// An application whose summary model is a fake Ollama server (when given
// replies) or nothing at all (no key: every request fails at once).
struct SummaryApp {
  // Declared before the server, so it is destroyed after it.
  testing::StateFixture fx;
  std::unique_ptr<ScriptedServer> model;

  explicit SummaryApp(std::vector<testing::ScriptedReply> replies = {}) {
    // Keys and settings from the machine that runs the tests would otherwise pick a provider or
    // let a real request through.
    fx.env.unset_all({"OPENAI_API_KEY", "OPENROUTER_API_KEY", "SUMMARY_AI_PROVIDER", "SUMMARY_MODEL", "OLLAMA_API_BASE",
                      "RAVLIN_RECORD_COMPLETIONS"});
    EXPECT_TRUE(state::register_managed_state(fx.app));
    // Without replies the server pointer stays null, so tests that build the application this way
    // must not touch model.
    if (replies.empty()) return;
    model = std::make_unique<ScriptedServer>("/api/chat", std::move(replies));
    // The three preferences lead the summarizer to the fake server; its address is known only once
    // it has been created.
    EXPECT_TRUE(state::ui_prefs::set_summary_provider(fx.app, "ollama"));
    EXPECT_TRUE(state::ui_prefs::set_summary_model(fx.app, "qwen-small"));
    EXPECT_TRUE(state::ui_prefs::set_ollama_api_base_url(fx.app, model->url("")));
  }
  // Other events the application sends are left out, so tests can compare the whole list.
  std::vector<std::string> summaries() const { return fx.events->payloads(kSummaryEvent); }
};

// The part of an Ollama chat answer that holds the text, with the model's words in
// message.content.
std::string reply(std::string_view content) {
  return wire::dump(wire::Value{{"message", {{"role", "assistant"}, {"content", content}}}});
}

// Each step that has new lines uses up one of the three replies. The first two differ in nothing,
// to show that a repeated text is not sent again, and their outer blanks are trimmed before the
// text is shown.
TEST(LogSummarizer, StepsAskTheModelAndSendChangesOnly) {
  SummaryApp app({{200, reply("  Installing the hello program \n")},
                  {200, reply("  Installing the hello program \n")},
                  {200, reply("   ")}});
  Summarizer s(app.fx.app.weak());
  s.begin();
  s.step();  // no lines: nothing
  EXPECT_EQ(app.model->requests().size(), 0u);

  Lines lines;
  // With the "building" line this makes 61 lines, 11 more than a request carries.
  for (int i = 0; i < 60; ++i) lines.push_back("line " + std::to_string(i));
  lines.push_back("building '" + store_path("hello-2.12.1.drv") + "'...");
  for (const auto& l : lines) s.receive(l);
  s.step();
  // Stops the test here if there was no request, since the next line reads the first one.
  ASSERT_EQ(app.model->requests().size(), 1u);
  const auto request = wire::parse(app.model->requests()[0].body).value();
  EXPECT_EQ(request["model"], "qwen-small");
  EXPECT_EQ(request["messages"][0]["content"], system_prompt(RebuildPhase::Building));
  std::string last50 = "Summarize this rebuild output:\n\n";
  for (std::size_t i = lines.size() - 50; i < lines.size(); ++i)
    last50 += (i > lines.size() - 50 ? "\n" : "") + lines[i];
  EXPECT_EQ(request["messages"][1]["content"], last50);
  EXPECT_EQ(request["options"], (wire::Value{{"num_predict", 1024}, {"temperature", 0.2}}));
  // Ollama's "format" field asks for structured output; the summary is wanted as plain text.
  EXPECT_FALSE(request.contains("format"));

  // The same summary in the same phase: no second event.
  s.receive("building more");
  s.step();
  // A blank reply is "Processing...", a new text.
  s.receive("building yet more");
  s.step();
  // Three requests but only two progress events: the texts are compared after the reply is in, so
  // a repeat saves the event and not the request.
  EXPECT_EQ(app.model->requests().size(), 3u);
  s.finish(true);
  EXPECT_EQ(
      app.summaries(),
      (Lines{
          R"({"text":"🚀 Starting system rebuild..."})", R"({"text":"🔨 Installing the hello program"})",
          R"({"text":"🔨 Processing..."})",
          R"({"complete":true,"error_type":null,"success":true,"text":"✅ System rebuild completed successfully"})"}));
}

// A failed request is logged and the step goes on with the fallback text. begin() is not called,
// so the events hold no start text.
TEST(LogSummarizer, WithoutAModelTheStoreNameOrThePhaseTextIsShown) {
  SummaryApp app;  // no key for the default provider
  logging::LogCapture capture;
  Summarizer s(app.fx.app.weak());
  s.receive("building '" + store_path("hello-2.12.1.drv") + "' and more");
  s.step();
  // The second batch has no store path. "hello" from the first batch is not used again, because
  // the name is looked for only in lines that came since the last step.
  s.receive("copying path");
  s.step();
  EXPECT_EQ(app.summaries(), (Lines{R"({"text":"🔨 Building hello"})", R"({"text":"📦 Downloading packages..."})"}));
  EXPECT_TRUE(capture.contains("[log_summarizer] Summarization failed: No OpenRouter API key found."));
}

// After the first error the later steps send nothing and ask nothing, whatever lines arrive. The
// server has a reply ready only so that a wrong request would be counted.
TEST(LogSummarizer, AnErrorIsSentOnceAndEndsTheProgress) {
  for (const bool success : {false, true}) {
    SummaryApp app({{200, reply("Working")}});
    logging::LogCapture capture;
    Summarizer s(app.fx.app.weak());
    s.receive("evaluating");
    s.receive("error: infinite recursion encountered, at /nix/store/x");
    s.step();
    s.receive("building '" + store_path("hello-1.0.drv") + "'");
    s.step();
    // A second error of another kind changes nothing: the end event of a failed run still names
    // the first one, infinite_recursion.
    s.receive("error: build failed");
    s.step();
    s.finish(success);
    EXPECT_EQ(app.model->requests().size(), 0u);
    EXPECT_TRUE(capture.contains("[log_summarizer] Detected error: Infinite recursion detected in Nix configuration"));
    const std::string end =
        success
            ? R"({"complete":true,"error_type":null,"success":true,"text":"✅ System rebuild completed successfully"})"
            : R"({"complete":true,"error_type":"infinite_recursion","success":false,"text":"❌ System rebuild failed"})";
    EXPECT_EQ(
        app.summaries(),
        (Lines{
            R"({"error":true,"error_type":"infinite_recursion","text":"❌ Infinite recursion detected in Nix configuration"})",
            end}));
  }
}

// Waiting for a number of events at each stage fixes the order: the progress event is in before
// complete() is called, and the end event before the list is compared.
TEST(LogSummarizer, TheTaskRunsFromStartToEnd) {
  SummaryApp app({{200, reply("Installing hello")}});
  auto handle = start(app.fx.app);
  handle.send_line("building '" + store_path("hello-2.12.1.drv") + "'");
  // A step comes within half a second of the start.
  ASSERT_TRUE(app.fx.events->wait_for(kSummaryEvent, 2, std::chrono::seconds(20)));
  handle.complete(false);
  ASSERT_TRUE(app.fx.events->wait_for(kSummaryEvent, 3, std::chrono::seconds(20)));
  // Once the tasks are idle the summarizer has ended, so the sends at the bottom surely come too
  // late.
  app.fx.app.tasks().wait_idle();
  EXPECT_EQ(app.summaries(),
            (Lines{R"({"text":"🚀 Starting system rebuild..."})", R"({"text":"🔨 Installing hello"})",
                   R"({"complete":true,"error_type":null,"success":false,"text":"❌ System rebuild failed"})"}));
  // Sends after the end are ignored.
  handle.send_line("late");
  handle.complete(true);
}

TEST(LogSummarizer, NothingPrintedGivesStartAndEndOnly) {
  SummaryApp app;
  // The handle is a temporary that goes away with this statement. The completion was sent before
  // that, so the task still sees it and sends the end event.
  start(app.fx.app).complete(true);
  ASSERT_TRUE(app.fx.events->wait_for(kSummaryEvent, 2, std::chrono::seconds(20)));
  app.fx.app.tasks().wait_idle();
  EXPECT_EQ(
      app.summaries(),
      (Lines{
          R"({"text":"🚀 Starting system rebuild..."})",
          R"({"complete":true,"error_type":null,"success":true,"text":"✅ System rebuild completed successfully"})"}));
}

// When the last handle is gone without complete(), the result of the rebuild is unknown, so the
// task logs and leaves without claiming success or failure.
TEST(LogSummarizer, AClosedChannelEndsWithoutAnEndEvent) {
  SummaryApp app;
  logging::LogCapture capture;
  {
    auto handle = start(app.fx.app);
    // Copies share one channel, which closes only when both are destroyed at the end of the block.
    auto copy = handle;
    copy.send_line("building x");
  }
  app.fx.app.tasks().wait_idle();
  EXPECT_TRUE(capture.contains("[log_summarizer] Channel disconnected, exiting"));
  const auto events = app.summaries();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), R"({"text":"🚀 Starting system rebuild..."})");
  // Whether "building x" still gets its progress event is left open; only an end event would be
  // wrong.
  for (const auto& e : events) EXPECT_EQ(e.find("complete"), std::string::npos) << e;
}

// Once the application's tasks shut down, no summarizer starts and nothing
// stops the program: the handle takes lines and sends nothing.
TEST(LogSummarizer, WhileTheApplicationShutsDownTheHandleIsInert) {
  SummaryApp app;
  app.fx.app.tasks().shutdown();
  auto handle = start(app.fx.app);
  handle.send_line("building '" + store_path("hello-2.12.1.drv") + "'");
  handle.complete(true);
  // Not even the start text is sent.
  EXPECT_TRUE(app.summaries().empty());
}

// The second sentence of the prompt depends on the phase. The beginning and the end are compared
// word for word, the middle only through the line count: the beginning holds 5 line feeds and the
// end 2, which leaves 3 for the guidelines between them.
TEST(LogSummarizer, SystemPrompt) {
  const std::string prompt = system_prompt(RebuildPhase::Downloading);
  EXPECT_TRUE(
      prompt.starts_with("You are a log summarizer for a Nix system rebuild process. Downloading packages "
                         "from cache currently.\n\nYour task is to produce a SINGLE SHORT sentence (max 10 "
                         "words) that describes what's happening right now.\n\nGuidelines:\n"));
  EXPECT_TRUE(
      prompt.ends_with("- Keep it under 10 words\n- Don't include technical hashes or paths\n- Output ONLY "
                       "the summary sentence, nothing else"));
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 10);
}

}  // namespace
}  // namespace ravlin::rebuild::darwin::log_summarizer
