/*
 * Checks how the end of an apply is turned into JSON text, and what a listener receives when an
 * apply sends output or finishes. The payload tests need no application. The event tests build one
 * whose rebuild status is an observable that emits on change, with a recording listener attached,
 * and then compare the names, order and exact text of what was recorded. Text is compared rather
 * than parsed values, so key order and escaping count as part of the result.
 */
#include "rebuild/darwin/apply_events.hpp"

#include <gtest/gtest.h>

#include "observable/observable.hpp"
#include "state/rebuild_status.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::rebuild::darwin {
namespace {

using shared_types::EtcClobberCheckResult;
using shared_types::EtcClobberConflict;
using shared_types::EtcClobberConflictKind;

// An application with just what the apply events touch: the rebuild status and a listener. The
// temporary folder comes first because the application's folders are derived from it.
struct App {
  testing::TempDir tmp{"ravlin-apply-events"};
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp / "home")});
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();

  App() {
    // The status has to be managed before a test records a start or an end, and emit_to ties each
    // change of it to an event on the same application.
    app.manage(std::make_shared<observable::Observable<shared_types::RebuildStatus>>(
        observable::Observable<shared_types::RebuildStatus>(shared_types::RebuildStatus{})
            .emit_to(app, std::string(state::rebuild_status::kChangedEvent))));
    app.listen(events);
  }
  ~App() { app.shutdown(); }
};

TEST(ApplyEndPayload, KeysComeOutInByteOrderAtEveryDepth) {
  struct Case {
    const char* name;
    ApplyEndPayload payload;
    const char* text;
  };
  // Fields that are not set are left out of the text instead of being written as null. This
  // payload gives just code, log_file and ok.
  ApplyEndPayload success;
  success.log_file = "/l/a.log";
  success.ok = true;
  success.code = 0;

  // A successful apply can still carry an error type, so a reader must look at ok and not take the
  // presence of error_type for a failure.
  ApplyEndPayload full_disk = success;
  full_disk.error_type = "full_disk_access";

  // ok is not set here, and the expected text has it as false: a payload counts as failed until it
  // is told otherwise.
  ApplyEndPayload cancelled;
  cancelled.system_untouched = true;
  cancelled.error = wire::Value("Activation cancelled by user");
  cancelled.error_type = "user_cancelled";
  cancelled.code = -128;

  ApplyEndPayload no_log;
  no_log.code = -1;
  no_log.error = wire::Value("Failed to create log file: No such file or directory (os error 2)");
  no_log.error_type = "generic_error";
  no_log.system_untouched = true;

  ApplyEndPayload etc;
  EtcClobberCheckResult report;
  report.ok = false;
  report.checked = 2;
  // The missing link target is written as null inside the report, unlike the unset fields of the
  // payload itself, which disappear.
  report.conflicts.push_back(EtcClobberConflict{
      "/etc/zshrc", "zshrc", "/etc/static/zshrc", std::nullopt, {}, EtcClobberConflictKind::UnrecognizedContent});
  etc.etc_clobber = report;
  etc.code = 2;
  etc.ok = false;

  ApplyEndPayload odd_error;
  // The keys are given as b, then a, and must come out as a, then b, which shows that sorting
  // reaches into a nested value. The error may be any JSON value, not only text.
  odd_error.error = wire::Value::parse(R"({"b":1,"a":[true]})");
  odd_error.stdout_tail = "x\ny";

  // The "no log" text needs the longer raw string delimiter because it contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  const std::vector<Case> cases{
      {"success", success, R"({"code":0,"log_file":"/l/a.log","ok":true})"},
      {"full disk access", full_disk, R"({"code":0,"error_type":"full_disk_access","log_file":"/l/a.log","ok":true})"},
      {"cancelled", cancelled,
       R"({"code":-128,"error":"Activation cancelled by user","error_type":"user_cancelled","ok":false,)"
       R"("system_untouched":true})"},
      {"no log", no_log,
       R"x({"code":-1,"error":"Failed to create log file: No such file or directory (os error 2)",)x"
       R"("error_type":"generic_error","ok":false,"system_untouched":true})"},
      {"etc report", etc,
       R"({"code":2,"etc_clobber":{"checked":2,"conflicts":[{"currentLinkTarget":null,"expectedStaticPath":)"
       R"("/etc/static/zshrc","kind":"unrecognized_content","knownSha256Hashes":[],"path":"/etc/zshrc",)"
       R"("target":"zshrc"}],"ok":false,"warnings":[]},"ok":false})"},
      {"error that is no text", odd_error, R"({"error":{"a":[true],"b":1},"ok":false,"stdout_tail":"x\ny"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(end_payload_text(c.payload), c.text);
  }
}

TEST(ApplyEvents, EndIsRecordedAsTheRebuildStatusBeforeItIsSent) {
  App a;
  // Puts the status into its running state first, so that the end has something to change.
  state::rebuild_status::record_start(a.app);
  ApplyEndPayload payload;
  payload.code = 101;
  payload.error = wire::Value("nix build failed (exit code 101):\nerror: x");
  payload.error_type = "build_error";
  payload.log_file = "/tmp/l.log";
  payload.system_untouched = true;
  // Drops the event of the start, so the names below belong to finish_apply alone.
  a.events->clear();

  finish_apply(a.app, payload);

  // The order matters to listeners: one that reads the status when the end event arrives must find
  // the apply already finished.
  EXPECT_EQ(a.events->names(), (std::vector<std::string>{"rebuild_status_changed", "darwin:apply:end"}));
  EXPECT_EQ(a.events->payloads("darwin:apply:end").at(0), end_payload_text(payload));
  // These keys are in camel case and not sorted, unlike those of the end payload. The log path has
  // no place in the status.
  EXPECT_EQ(a.events->payloads("rebuild_status_changed").at(0),
            R"({"isRunning":false,"success":false,"exitCode":101,"errorType":"build_error",)"
            R"("errorMessage":"nix build failed (exit code 101):\nerror: x","systemUntouched":true})");
  // The stored status must agree with the event, since later readers ask for it instead of
  // listening.
  EXPECT_FALSE(state::rebuild_status::get(a.app).is_running);
}

TEST(ApplyEvents, DataChunksAreSentAsGiven) {
  App a;
  emit_apply_data(a.app, "Starting nix build (as user)...\n");
  emit_apply_data(a.app, std::string("bad \xff byte\n"));
  emit_apply_data(a.app, "Log saved to: \"/a \\\"b\\\".log\"\n");
  // The lone byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD, instead of
  // making the send fail. That string is not a raw literal because it needs those byte escapes.
  // Newlines and quotes are escaped by JSON and otherwise unchanged.
  EXPECT_EQ(a.events->payloads("darwin:apply:data"),
            (std::vector<std::string>{R"({"chunk":"Starting nix build (as user)...\n"})",
                                      "{\"chunk\":\"bad \xEF\xBF\xBD byte\\n\"}",
                                      R"({"chunk":"Log saved to: \"/a \\\"b\\\".log\"\n"})"}));
}

}  // namespace
}  // namespace ravlin::rebuild::darwin
